#include "RequestQueue.h"

#include <algorithm>
#include <memory>

namespace demo {
namespace {

thread_local bool onReserveThread = false;
// The queue whose request thread this is, until the thread leaves it.
thread_local RequestQueue* ownQueue = nullptr;
thread_local bool leaving = false;

// Threads mostly wait on sockets (a kept-alive connection holds one between
// requests), so there are many more than cores; the pool starts with a few
// and grows to the limit when every thread is busy.
constexpr size_t kThreadsPerCore = 32;
constexpr size_t kMinThreads = 64;
constexpr size_t kMaxThreads = 512;
constexpr size_t kStartingThreads = 8;

}  // namespace

size_t RequestQueue::threadsFor(size_t requested) {
    if (requested > 0) return requested;
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp(cores * kThreadsPerCore, kMinThreads, kMaxThreads);
}

RequestQueue::RequestQueue(Sizes sizes)
    : threadLimit(threadsFor(sizes.threads)),
      queueLimit(std::max<size_t>(1, sizes.queued)),
      reserve(sizes.reserveThreads, sizes.reserveThreads, std::max<size_t>(1, sizes.reserveQueued)) {
    std::lock_guard<std::mutex> lock(mutex);
    for (size_t i = 0; i < std::min(kStartingThreads, threadLimit); ++i) {
        ++counted;
        std::thread thread([this] { work(); });
        threads.emplace(thread.get_id(), std::move(thread));
    }
}

RequestQueue::~RequestQueue() { shutdown(); }

bool RequestQueue::enqueue(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!stopping && jobs.size() < queueLimit) {
            reapLocked();
            jobs.push_back(std::move(fn));
            // Grows while every request thread is busy.
            if (idle < jobs.size() && counted < threadLimit) {
                ++counted;
                std::thread thread([this] { work(); });
                threads.emplace(thread.get_id(), std::move(thread));
            }
            wake.notify_one();
            return true;
        }
    }
    return reserve.enqueue([fn = std::move(fn)] {
        onReserveThread = true;
        fn();
        onReserveThread = false;
    });
}

void RequestQueue::work() {
    ownQueue = this;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        ++idle;
        wake.wait(lock, [this] { return stopping || !jobs.empty(); });
        --idle;
        if (jobs.empty()) break;  // stopping, nothing left to run
        std::function<void()> job = std::move(jobs.front());
        jobs.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // what it holds goes before the lock is taken
        lock.lock();
        if (leaving) {
            // Its place was given up when it left; it ends with its connection.
            --departed;
            auto self = threads.find(std::this_thread::get_id());
            if (self != threads.end()) {
                finished.push_back(std::move(self->second));
                threads.erase(self);
            }
            return;
        }
    }
    --counted;
}

bool RequestQueue::overloaded() { return onReserveThread; }

void RequestQueue::leavePool() {
    RequestQueue* queue = ownQueue;
    if (queue == nullptr || leaving) return;
    leaving = true;
    std::lock_guard<std::mutex> lock(queue->mutex);
    --queue->counted;
    ++queue->departed;
    // A connection waiting now gets a thread in its place.
    if (queue->idle < queue->jobs.size() && queue->counted < queue->threadLimit && !queue->stopping) {
        ++queue->counted;
        std::thread thread([queue] { queue->work(); });
        queue->threads.emplace(thread.get_id(), std::move(thread));
    }
}

void RequestQueue::reapLocked() {
    for (std::thread& thread : finished) thread.join();
    finished.clear();
}

void RequestQueue::shutdown() {
    std::map<std::thread::id, std::thread> running;
    std::vector<std::thread> ended;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping && threads.empty() && finished.empty()) return;
        stopping = true;
    }
    wake.notify_all();
    // Threads may still move themselves from `threads` to `finished` while
    // the joins run: taken out in rounds until both are empty.
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            running.swap(threads);
            ended.swap(finished);
        }
        if (running.empty() && ended.empty()) break;
        for (std::thread& thread : ended) thread.join();
        ended.clear();
        for (auto& [id, thread] : running) thread.join();
        running.clear();
    }
    reserve.shutdown();
}

size_t RequestQueue::requestThreads() {
    std::lock_guard<std::mutex> lock(mutex);
    return counted;
}

size_t RequestQueue::departedThreads() {
    std::lock_guard<std::mutex> lock(mutex);
    return departed;
}

}  // namespace demo
