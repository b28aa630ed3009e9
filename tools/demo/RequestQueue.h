// The server's task queue: a pool of request threads sized for the machine
// with a bounded queue of waiting connections. When that queue is full, a
// connection goes to a small reserve pool whose threads answer every request
// with 503 at once (overloaded() tells the handlers so), so a client learns
// to come back instead of waiting on a queue that does not move; when the
// reserve is full too, the connection is closed.
// Created and owned by the server (Server::new_task_queue); enqueue runs on
// its accept thread, overloaded() on any request thread.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <functional>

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

    bool enqueue(std::function<void()> fn) override;
    void shutdown() override;

    // True on a reserve thread: the request is to be answered with 503.
    static bool overloaded();
    // The request threads a pool of the given size has on this machine.
    static size_t threadsFor(size_t requested);

private:
    httplib::ThreadPool pool;
    httplib::ThreadPool reserve;
};

}  // namespace demo
