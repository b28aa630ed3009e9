// Decides when the frame loop draws: after input, an expose or resize, or a
// background wake, then for a few frames more so the GUI settles, and at the
// times something moving asked for; otherwise never, so an idle window costs
// nothing. A hidden or minimised window draws nothing at all. Plain logic on
// time points handed in by the caller; owned by App, main thread only.
#pragma once

#include <chrono>
#include <optional>

class FramePacer {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;
    using Duration = Clock::duration;

    // Frames drawn after the one that answered an activity, so hover, focus
    // and layouts measured in one frame and used in the next settle;
    // settled() ends them as soon as nothing changes.
    static constexpr int kSettleFrames = 3;

    // The shortest time between two frames (one display refresh).
    void setFrameInterval(Duration interval) { frameInterval = interval; }
    Duration getFrameInterval() const { return frameInterval; }

    // Input, an expose or resize, or a background thread that has something
    // for the UI: a frame as soon as the interval allows, then the settling.
    void noteActivity();
    // A frame wanted at `when` (something on screen moves).
    void requestFrameAt(TimePoint when);
    // Hidden or minimised windows draw nothing; showing one again draws.
    void setVisible(bool visible);
    bool isVisible() const { return visible; }

    // When the next frame is due; empty when nothing is wanted.
    std::optional<TimePoint> nextFrameAt() const;
    bool frameDue(TimePoint now) const;
    // The loop drew a frame at `now`.
    void frameDrawn(TimePoint now);
    // The frame just drawn left the GUI as the one before it did: the next
    // would draw the same, so no settling frames follow (asked-for frames and
    // new activity still do).
    void settled() { settleLeft = 0; }
    // Whether an activity's frame or settling frames are still to come.
    bool settling() const { return activity || settleLeft > 0; }

private:
    Duration frameInterval = std::chrono::microseconds(16667);
    bool visible = true;

    // What is wanted
    bool activity = true;  // the first frame is always drawn
    int settleLeft = kSettleFrames;
    std::optional<TimePoint> requested;

    // The last frame drawn
    std::optional<TimePoint> lastFrame;
};
