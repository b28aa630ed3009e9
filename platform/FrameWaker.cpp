/*
 * Turns wake requests from other threads and a one-shot timer into SDL user events, and keeps the
 * shortest animation delay asked for. An atomic flag folds repeated wakes into one event until
 * rearm clears it. A mutex makes pushes and closing exclude each other. Timer events skip that
 * path, so closing also cancels the timer.
 */
#include "platform/FrameWaker.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace platform {

namespace {

Uint32 registeredEventType() {
    // One type for the whole run: SDL has a limited number of them.
    static const Uint32 type = SDL_RegisterEvents(1);
    return type;
}

bool pushUserEvent(Uint32 type, Sint32 code) {
    SDL_Event event{};
    event.type = type;
    event.user.code = code;
    return SDL_PushEvent(&event);
}

// Runs on SDL's timer thread; it carries only the event type, no pointer.
Uint64 SDLCALL timerFired(void* userdata, SDL_TimerID, Uint64) {
    pushUserEvent(static_cast<Uint32>(reinterpret_cast<std::uintptr_t>(userdata)), FrameWaker::kTimerCode);
    // Returning 0 tells SDL not to repeat the timer.
    return 0;
}

constexpr long long kNoRequest = std::numeric_limits<long long>::max();
std::atomic<long long> animationRequestMs{kNoRequest};

}  // namespace

FrameWaker::FrameWaker() : type(registeredEventType()) {}

void FrameWaker::wake() {
    // Only the caller that changes the flag from false to true pushes an event.
    if (pending.exchange(true)) {
        return;
    }
    push(kWakeCode);
}

void FrameWaker::push(Sint32 code) {
    // Held across the SDL call, so close waits for a push in progress and later ones find `open`
    // false.
    std::lock_guard<std::mutex> lock(pushMutex);
    if (!open || type == 0) {
        return;
    }
    if (!pushUserEvent(type, code) && code == kWakeCode) {
        // The queue is full or gone: let the next wake try again.
        pending.store(false);
    }
}

void FrameWaker::close() {
    cancelTimer();
    std::lock_guard<std::mutex> lock(pushMutex);
    open = false;
}

std::function<void()> FrameWaker::callback() {
    std::weak_ptr<FrameWaker> weak = weak_from_this();
    return [weak] {
        if (const auto waker = weak.lock()) {
            waker->wake();
        }
    };
}

void FrameWaker::wakeAfter(std::chrono::nanoseconds delay) {
    if (type == 0) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    const auto due = now + delay;
    // A due time already past means the old timer no longer counts, and a new one is set. With one
    // due in 100 ms, asking for 50 replaces it and asking for 200 keeps it.
    if (timer != 0 && timerDue > now) {
        if (timerDue <= due) {
            return;  // the timer already set fires first
        }
        SDL_RemoveTimer(timer);
    }
    // A negative delay would become a huge unsigned value, so the least is 1 ns.
    const auto nanoseconds = std::max<std::int64_t>(delay.count(), 1);
    timer = SDL_AddTimerNS(static_cast<Uint64>(nanoseconds), timerFired,
                           reinterpret_cast<void*>(static_cast<std::uintptr_t>(type)));
    timerDue = due;
}

void FrameWaker::cancelTimer() {
    if (timer != 0) {
        SDL_RemoveTimer(timer);
        timer = 0;
    }
}

void requestAnimationFrame(std::chrono::milliseconds within) {
    // Clamping at 0 keeps a request distinct from the -1 that means none.
    const long long wanted = std::max<long long>(within.count(), 0);
    long long current = animationRequestMs.load();
    // A failed exchange reloads `current`, so the loop ends once this value is stored or a smaller
    // or equal one is there.
    while (wanted < current && !animationRequestMs.compare_exchange_weak(current, wanted)) {
    }
}

long long takeAnimationRequest() {
    const long long request = animationRequestMs.exchange(kNoRequest);
    return request == kNoRequest ? -1 : request;
}

}  // namespace platform
