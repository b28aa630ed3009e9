// Wake-ups for the main thread's event wait. The frame loop sleeps until an
// event arrives; a background thread that has something for the UI calls
// wake(), which pushes one SDL user event. Wakes that come while that event
// is still unanswered are folded into it, so a busy producer costs one event
// per frame, not one per result. Owned by the application in a shared_ptr;
// the callbacks handed to components hold it, so they never outlive it.
//
// The free functions at the end let drawing code ask for the next frame
// while something on screen moves (a progress bar, a countdown): the request
// lasts for one frame, so it ends as soon as the moving thing is no longer
// drawn.
#pragma once

#include <SDL3/SDL.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace platform {

class FrameWaker : public std::enable_shared_from_this<FrameWaker> {
public:
    // Codes carried in the event's user.code.
    static constexpr Sint32 kWakeCode = 1;   // a component has something
    static constexpr Sint32 kTimerCode = 2;  // a frame the loop scheduled itself

    // Registers the event type (once per process). Main thread, after SDL's
    // video (and with it the event) subsystem is up.
    FrameWaker();

    FrameWaker(const FrameWaker&) = delete;
    FrameWaker& operator=(const FrameWaker&) = delete;

    // Pushes the wake event unless one is pending or the waker is closed.
    // Never blocks for long and never throws. Any thread.
    void wake();
    // Called by the frame loop when it starts a frame: a wake after this
    // pushes a new event, one before it is answered by this frame. Main thread.
    void rearm() { pending.store(false); }
    // Whether a wake is waiting for the next frame. Any thread.
    bool isPending() const { return pending.load(); }
    // After close, wake does nothing: SDL is about to go away. Any thread.
    void close();

    // A callback that calls wake for as long as this waker lives (it holds it
    // weakly). Any thread may call the callback.
    std::function<void()> callback();

    // The registered event type; 0 when SDL had none left.
    Uint32 eventType() const { return type; }
    bool isWakeEvent(const SDL_Event& event) const { return type != 0 && event.type == type; }

    // Pushes a kTimerCode event after `delay` from SDL's timer thread,
    // replacing a timer set before unless that one fires sooner. Main thread.
    void wakeAfter(std::chrono::nanoseconds delay);
    // Cancels the timer set by wakeAfter. Main thread.
    void cancelTimer();

private:
    void push(Sint32 code);

    const Uint32 type;
    std::atomic<bool> pending{false};

    // Guards `open` against a push racing close.
    std::mutex pushMutex;
    bool open = true;

    // The timer (main thread).
    SDL_TimerID timer = 0;
    std::chrono::steady_clock::time_point timerDue{};
};

// Asks for a frame within `within` of the current one; call it every frame
// while something moves. The nearest request of a frame wins. Main thread
// (safe from any thread).
void requestAnimationFrame(std::chrono::milliseconds within);
// The nearest request since the last call, in milliseconds from the frame
// that made it, or -1 for none; clears it. The frame loop's, main thread.
long long takeAnimationRequest();

}  // namespace platform
