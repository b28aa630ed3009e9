// The server's task queue: a pool of request threads sized for the machine
// with a bounded queue of waiting connections. When that queue is full, a
// connection goes to a small reserve pool whose threads answer every request
// with 503 at once (overloaded() tells the handlers so), so a client learns
// to come back instead of waiting on a queue that does not move; when the
// reserve is full too, the connection is closed.
// A connection that turns into a sign-in channel holds its thread for
// minutes: leavePool() takes that thread out of the request threads (another
// one may start in its place), so channels never starve requests; what
// bounds them is the channel limit (ChannelLimits).
// Created and owned by the server (Server::new_task_queue); enqueue runs on
// its accept thread, overloaded() and leavePool() on request threads,
// shutdown on the thread that stops the server.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace demo {

class RequestQueue final : public httplib::TaskQueue {
public:
    struct Sizes {
        size_t threads = 0;  // 0: chosen for the machine
        size_t queued = 256;
        size_t reserveThreads = 2;
        size_t reserveQueued = 64;
    };
    explicit RequestQueue(Sizes sizes);
    ~RequestQueue() override;

    bool enqueue(std::function<void()> fn) override;
    // Runs what is queued, then joins every thread, those that left included.
    void shutdown() override;

    // True on a reserve thread: the request is to be answered with 503.
    static bool overloaded();
    // The request threads a pool of the given size has on this machine.
    static size_t threadsFor(size_t requested);
    // Called on a request thread whose connection will be held for long: the
    // thread no longer counts as a request thread and ends when its
    // connection does. Nothing on a reserve thread or one that left already.
    static void leavePool();

    // Request threads now (those that left not counted), and those that left
    // and still run.
    size_t requestThreads();
    size_t departedThreads();

private:
    void work();
    void reapLocked();  // mutex held

    const size_t threadLimit;
    const size_t queueLimit;

    std::mutex mutex;  // guards everything below, with wake
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    std::map<std::thread::id, std::thread> threads;  // every thread still to be joined
    std::vector<std::thread> finished;               // threads that left and ended, to be joined
    size_t counted = 0;                              // request threads (running, not departed)
    size_t idle = 0;                                 // counted threads waiting for a job
    size_t departed = 0;                             // threads that left and still run
    bool stopping = false;

    httplib::ThreadPool reserve;
};

}  // namespace demo
