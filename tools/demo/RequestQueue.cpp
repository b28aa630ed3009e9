#include "RequestQueue.h"

#include <algorithm>
#include <thread>

namespace demo {
namespace {

thread_local bool onReserveThread = false;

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
    : pool(std::min(kStartingThreads, threadsFor(sizes.threads)), threadsFor(sizes.threads),
           std::max<size_t>(1, sizes.queued)),
      reserve(sizes.reserveThreads, sizes.reserveThreads, std::max<size_t>(1, sizes.reserveQueued)) {}

bool RequestQueue::enqueue(std::function<void()> fn) {
    auto shared = std::make_shared<std::function<void()>>(std::move(fn));
    if (pool.enqueue([shared] { (*shared)(); })) return true;
    return reserve.enqueue([shared] {
        onReserveThread = true;
        (*shared)();
        onReserveThread = false;
    });
}

void RequestQueue::shutdown() {
    pool.shutdown();
    reserve.shutdown();
}

bool RequestQueue::overloaded() { return onReserveThread; }

}  // namespace demo
