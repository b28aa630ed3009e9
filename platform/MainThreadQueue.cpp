/*
 * Collects closures from other threads and runs them in posting order when drained. The mutex
 * covers only the list itself, so neither the wake callback nor a closure runs under it.
 */
#include "platform/MainThreadQueue.h"

#include <utility>

namespace platform {

void MainThreadQueue::post(Task task) {
    {
        std::lock_guard<std::mutex> lock(tasksMutex);
        tasks.push_back(std::move(task));
    }
    if (wake) {
        wake();
    }
}

void MainThreadQueue::drain() {
    std::vector<Task> due;
    {
        std::lock_guard<std::mutex> lock(tasksMutex);
        // Taking the whole list lets a closure post again without deadlock; what it posts waits
        // for the next drain.
        due.swap(tasks);
    }
    for (Task& task : due) {
        try {
            if (task) {
                task();
            }
        } catch (...) {
            // One failed closure never keeps the others from running.
        }
    }
}

void MainThreadQueue::setWakeCallback(std::function<void()> callback) { wake = std::move(callback); }

std::function<void(MainThreadQueue::Task)> MainThreadQueue::poster() {
    std::weak_ptr<MainThreadQueue> weak = weak_from_this();
    return [weak](Task task) {
        // Once the queue is gone, the task is dropped.
        if (const auto queue = weak.lock()) {
            queue->post(std::move(task));
        }
    };
}

}  // namespace platform
