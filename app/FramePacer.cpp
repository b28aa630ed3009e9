/*
 * Merges activity, asked-for times and visibility into a single next frame time. The loop asks
 * nextFrameAt or frameDue, draws, then calls frameDrawn, which uses up what that frame answered.
 * Without that last call the same frame would stay due.
 */
#include "app/FramePacer.h"

#include <algorithm>

void FramePacer::noteActivity() {
    activity = true;
    settleLeft = kSettleFrames;
}

void FramePacer::requestFrameAt(TimePoint when) {
    // Only the earliest request is kept; a later one has to be asked for again.
    if (!requested || when < *requested) {
        requested = when;
    }
}

void FramePacer::setVisible(bool shown) {
    if (shown && !visible) {
        // What was drawn before is gone or stale.
        noteActivity();
    }
    visible = shown;
}

std::optional<FramePacer::TimePoint> FramePacer::nextFrameAt() const {
    if (!visible) {
        return std::nullopt;
    }
    std::optional<TimePoint> next;
    if (activity || settleLeft > 0) {
        // Before any frame was drawn, the earliest possible time makes it due at once.
        next = lastFrame ? *lastFrame + frameInterval : TimePoint::min();
    }
    if (requested) {
        // A request never asks for frames faster than the display shows them.
        const TimePoint earliest = lastFrame ? *lastFrame + frameInterval : TimePoint::min();
        const TimePoint when = std::max(*requested, earliest);
        next = next ? std::min(*next, when) : when;
    }
    return next;
}

bool FramePacer::frameDue(TimePoint now) const {
    const auto next = nextFrameAt();
    return next && *next <= now;
}

void FramePacer::frameDrawn(TimePoint now) {
    lastFrame = now;
    // The activity's own frame does not use up a settling frame, so one activity gives up to 1 + 3
    // frames.
    if (activity) {
        activity = false;
    } else if (settleLeft > 0) {
        --settleLeft;
    }
    if (requested && *requested <= now) {
        requested.reset();
    }
}
