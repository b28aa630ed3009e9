// When the frame loop draws: the pacer's rules on a clock the test holds.
#include "app/FramePacer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

using namespace std::chrono_literals;
using TimePoint = FramePacer::TimePoint;

namespace {

const TimePoint start = TimePoint() + 1h;
constexpr auto interval = 10ms;

FramePacer pacer() {
    FramePacer created;
    created.setFrameInterval(interval);
    return created;
}

// Draws every frame the pacer asks for until it asks for none (or `limit`
// frames), and returns the times they were drawn at.
std::vector<TimePoint> drawUntilIdle(FramePacer& pacer, TimePoint& now, int limit = 50) {
    std::vector<TimePoint> drawn;
    while (static_cast<int>(drawn.size()) < limit) {
        const auto next = pacer.nextFrameAt();
        if (!next) {
            break;
        }
        now = std::max(now, *next);
        EXPECT_TRUE(pacer.frameDue(now));
        pacer.frameDrawn(now);
        drawn.push_back(now);
    }
    return drawn;
}

}  // namespace

TEST(FramePacerTest, AnActivityDrawsAtOnceThenSettlesAndGoesIdle) {
    FramePacer frames = pacer();
    TimePoint now = start;
    // The first frame is always drawn, then the settling ones.
    EXPECT_EQ(drawUntilIdle(frames, now).size(), 1u + FramePacer::kSettleFrames);
    EXPECT_FALSE(frames.nextFrameAt());
    EXPECT_FALSE(frames.frameDue(now + 1h));

    // Long idle: the next activity draws at once, not an interval later.
    now += 1h;
    frames.noteActivity();
    EXPECT_TRUE(frames.frameDue(now));
    const auto drawn = drawUntilIdle(frames, now);
    ASSERT_EQ(drawn.size(), 1u + FramePacer::kSettleFrames);
    for (std::size_t i = 1; i < drawn.size(); ++i) {
        EXPECT_EQ(drawn[i] - drawn[i - 1], interval);
    }
}

TEST(FramePacerTest, SettlingEndsWhenAFrameChangesNothingButAskedForFramesStay) {
    FramePacer frames = pacer();
    TimePoint now = start;
    drawUntilIdle(frames, now);
    // Still after the answering frame: no settling at all.
    frames.noteActivity();
    now += 1s;
    ASSERT_TRUE(frames.frameDue(now));
    frames.frameDrawn(now);
    frames.settled();
    EXPECT_FALSE(frames.nextFrameAt());
    // Moving for one frame, still after the next.
    frames.noteActivity();
    now += 1s;
    frames.frameDrawn(now);
    ASSERT_TRUE(frames.nextFrameAt());
    now = *frames.nextFrameAt();
    frames.frameDrawn(now);
    frames.settled();
    EXPECT_FALSE(frames.nextFrameAt());
    // A frame asked for is drawn whatever settled.
    frames.noteActivity();
    frames.requestFrameAt(now + 100ms);
    frames.frameDrawn(now + interval);
    frames.settled();
    ASSERT_TRUE(frames.nextFrameAt());
    EXPECT_EQ(*frames.nextFrameAt(), now + 100ms);
}

TEST(FramePacerTest, FramesNeverComeFasterThanTheInterval) {
    FramePacer frames = pacer();
    TimePoint now = start;
    drawUntilIdle(frames, now);
    frames.noteActivity();
    frames.frameDrawn(now);
    // A burst of wakes right after a frame waits for the interval, and is
    // answered by one frame.
    for (int i = 0; i < 100; ++i) {
        frames.noteActivity();
    }
    EXPECT_FALSE(frames.frameDue(now + interval - 1ms));
    EXPECT_TRUE(frames.frameDue(now + interval));
    // Nor does a request for a frame in the past.
    frames.frameDrawn(now + interval);
    frames.requestFrameAt(now);
    EXPECT_EQ(frames.nextFrameAt(), now + 2 * interval);
}

TEST(FramePacerTest, RequestedFramesComeAtTheirTimeAndEndWhenNoLongerAsked) {
    FramePacer frames = pacer();
    TimePoint now = start;
    drawUntilIdle(frames, now);
    // Something moving asks for a frame 100 ms on, at every frame, three times.
    std::vector<TimePoint> drawn;
    frames.requestFrameAt(now + 100ms);
    for (int i = 0; i < 3; ++i) {
        const auto next = frames.nextFrameAt();
        ASSERT_TRUE(next);
        EXPECT_EQ(*next, now + 100ms);
        EXPECT_FALSE(frames.frameDue(now + 99ms));
        now = *next;
        frames.frameDrawn(now);
        drawn.push_back(now);
        if (i < 2) {
            frames.requestFrameAt(now + 100ms);
        }
    }
    EXPECT_FALSE(frames.nextFrameAt());
    // The nearest of two requests wins.
    frames.requestFrameAt(now + 300ms);
    frames.requestFrameAt(now + 200ms);
    EXPECT_EQ(frames.nextFrameAt(), now + 200ms);
}

TEST(FramePacerTest, AHiddenWindowDrawsNothingAndShowingItDrawsAgain) {
    FramePacer frames = pacer();
    TimePoint now = start;
    drawUntilIdle(frames, now);
    frames.setVisible(false);
    frames.noteActivity();
    frames.requestFrameAt(now + 1ms);
    EXPECT_FALSE(frames.nextFrameAt());
    EXPECT_FALSE(frames.frameDue(now + 1h));

    now += 1h;
    frames.setVisible(true);
    EXPECT_TRUE(frames.frameDue(now));
    EXPECT_EQ(drawUntilIdle(frames, now).size(), 1u + FramePacer::kSettleFrames);
    // Staying visible is no new activity.
    frames.setVisible(true);
    EXPECT_FALSE(frames.nextFrameAt());
}
