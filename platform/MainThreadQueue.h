// The one road from background threads to the frame: a worker posts a
// closure, and the frame loop runs every posted closure at the start of its
// next frame, in the order they were posted. Owned by the application in a
// shared_ptr; workers hold it weakly (through poster()), so a closure posted
// after the application has gone is dropped. post from any thread; drain on
// the main thread only.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {

class MainThreadQueue : public std::enable_shared_from_this<MainThreadQueue> {
public:
    using Task = std::function<void()>;

    MainThreadQueue() = default;
    MainThreadQueue(const MainThreadQueue&) = delete;
    MainThreadQueue& operator=(const MainThreadQueue&) = delete;

    // Queues the closure and wakes the frame loop. Never blocks for long.
    // Any thread.
    void post(Task task);
    // Runs what has been posted, outside the lock; a closure that throws is
    // dropped and the rest still run. Closures posted while draining wait for
    // the next frame. Main thread.
    void drain();
    // Called after each post (the frame waker's callback). Set before any
    // worker posts.
    void setWakeCallback(std::function<void()> callback);

    // A poster that does nothing once this queue is gone. Any thread.
    std::function<void(Task)> poster();

private:
    std::mutex tasksMutex;
    std::vector<Task> tasks;  // guarded by tasksMutex
    std::function<void()> wake;
};

}  // namespace platform
