// The frame waker against SDL's real event queue: wakes from many threads
// fold into one event until the frame loop rearms, and nothing is pushed
// once it is closed or gone.
#include "platform/FrameWaker.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

class FrameWakerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_EVENTS)) << SDL_GetError(); }
    void TearDown() override { SDL_QuitSubSystem(SDL_INIT_EVENTS); }

    // Takes the waker's events off the queue and counts them.
    int drain(const platform::FrameWaker& waker) {
        SDL_PumpEvents();
        int count = 0;
        SDL_Event event;
        while (SDL_PeepEvents(&event, 1, SDL_GETEVENT, waker.eventType(), waker.eventType()) == 1) {
            EXPECT_EQ(event.user.code, platform::FrameWaker::kWakeCode);
            ++count;
        }
        return count;
    }
};

}  // namespace

TEST_F(FrameWakerTest, WakesFoldIntoOneEventUntilTheLoopRearms) {
    auto waker = std::make_shared<platform::FrameWaker>();
    ASSERT_NE(waker->eventType(), 0u);
    std::vector<std::thread> threads;
    const std::function<void()> wake = waker->callback();
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&wake] {
            for (int n = 0; n < 100; ++n) {
                wake();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(drain(*waker), 1);
    EXPECT_TRUE(waker->isPending());

    waker->rearm();
    waker->wake();
    waker->wake();
    EXPECT_EQ(drain(*waker), 1);
}

TEST_F(FrameWakerTest, NothingIsPushedOnceClosedOrGone) {
    auto waker = std::make_shared<platform::FrameWaker>();
    const std::function<void()> wake = waker->callback();
    waker->close();
    wake();
    EXPECT_EQ(drain(*waker), 0);

    const Uint32 type = waker->eventType();
    waker.reset();
    wake();  // holds the waker weakly: a no-op now
    SDL_PumpEvents();
    SDL_Event event;
    EXPECT_EQ(SDL_PeepEvents(&event, 1, SDL_GETEVENT, type, type), 0);
}

TEST_F(FrameWakerTest, AnimationRequestsKeepTheNearestAndLastOneFrame) {
    EXPECT_EQ(platform::takeAnimationRequest(), -1);
    platform::requestAnimationFrame(std::chrono::milliseconds(250));
    platform::requestAnimationFrame(std::chrono::milliseconds(100));
    platform::requestAnimationFrame(std::chrono::milliseconds(400));
    EXPECT_EQ(platform::takeAnimationRequest(), 100);
    EXPECT_EQ(platform::takeAnimationRequest(), -1);
}
