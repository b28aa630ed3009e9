// The application's frame loop under a real window: an idle window draws
// nothing, and each thing that has news for the UI (an HTTP answer, an image
// ready to upload, a sign-in channel message, an input event) leads to a
// frame through the event it pushes. The test plays SDL's main loop: it
// takes events off the queue and calls handleEvent and iterate itself, on a
// clock it moves by hand.
#include "app/AppIntegration.h"

#include "auth/AuthState.h"
#include "cache/ImageCache.h"
#include "network/HttpClient.h"
#include "network/HttpWorker.h"
#include "network/WebSocketClient.h"
#include "network/WebSocketWorker.h"
#include "platform/FrameWaker.h"

#include "support/ManualClock.h"
#include "support/TempDir.h"
#include "support/TestHttpsServer.h"
#include "support/TestImages.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

using namespace std::chrono_literals;
using testsupport::ScriptedResponse;
using testsupport::TestHttpsServer;

namespace {

class FrameWakeGlTest : public ::testing::Test {
protected:
    void SetUp() override {
        app.setClockForTesting(clock.function());
        ASSERT_TRUE(static_cast<App&>(app).initialize());
        httpClient = std::make_shared<network::HttpClient>(server.baseUrl());
        httpClient->setTestOptions({TestHttpsServer::caBundle(), 5000ms, 5000ms});
        httpWorker = std::make_shared<network::HttpWorker>(httpClient);
        httpWorker->start();
        // The channel's thread is not started: the test fills its inbox.
        auto worker = std::make_unique<network::WebSocketWorker>(
            std::make_shared<network::WebSocketClient>("wss://127.0.0.1:1/", "quorvex"));
        channel = worker.get();
        images = std::make_shared<cache::ImageCache>(httpClient, cacheFolder.path(), 500);
        cache::ImageLoader::TestOptions imageOptions;
        imageOptions.caBundle = TestHttpsServer::caBundle();
        images->setTestOptions(imageOptions);
        app.setComponentsForTesting(
            {httpClient, httpWorker, std::move(worker), authState, nullptr, images, nullptr});
        settle();
    }

    // The cache deletes its textures while the window's context still exists.
    void TearDown() override {
        images.reset();
        httpWorker.reset();
        app.shutdown(SDL_APP_FAILURE);
    }

    // Draws every frame the loop asks for, moving the clock to each, until it
    // asks for none.
    void settle() {
        for (int i = 0; i < 100; ++i) {
            const auto next = app.getPacer().nextFrameAt();
            if (!next) {
                return;
            }
            if (*next > clock.now()) {
                clock.advance(*next - clock.now());
            }
            ASSERT_EQ(app.iterate(), SDL_APP_CONTINUE);
        }
        FAIL() << "the frame loop never went idle";
    }

    // Takes SDL events off the queue until the waker's own arrives and hands
    // that one to the application; events of the window system are left out
    // so that only the wake can make a frame due. False after the bound.
    bool deliverWake() {
        const Uint32 type = app.getFrameWaker()->eventType();
        SDL_Event event;
        while (SDL_WaitEventTimeout(&event, 20000)) {
            if (event.type == type && event.user.code == platform::FrameWaker::kWakeCode) {
                app.handleEvent(&event);
                return true;
            }
        }
        return false;
    }

    ManualClock clock;
    AppIntegration app;
    TestHttpsServer server;
    TempDir cacheFolder;
    std::shared_ptr<network::HttpClient> httpClient;
    std::shared_ptr<network::HttpWorker> httpWorker;
    std::shared_ptr<auth::AuthState> authState = std::make_shared<auth::AuthState>();
    std::shared_ptr<cache::ImageCache> images;
    network::WebSocketWorker* channel = nullptr;
};

}  // namespace

TEST_F(FrameWakeGlTest, AnIdleWindowDrawsNothingForASecond) {
    const auto frames = app.getFramesDrawn();
    EXPECT_FALSE(app.getPacer().nextFrameAt());
    // SDL calls iterate after any event; none of these calls draws.
    for (int step = 0; step < 10; ++step) {
        clock.advance(100ms);
        ASSERT_EQ(app.iterate(), SDL_APP_CONTINUE);
    }
    EXPECT_EQ(app.getFramesDrawn(), frames);
}

TEST_F(FrameWakeGlTest, EachBackgroundResultLeadsToAFrame) {
    server.respond("GET", "/api/v1/public/user/alice",
                   TestHttpsServer::success(
                       R"({"id": "u1", "username": "alice", "display_name": "Alice", "avatar": "a"})"));
    ScriptedResponse png;
    png.body = encodeTestImage(TestImageFormat::Png, 8, 8);
    png.contentType = "image/png";
    server.respond("GET", "/img/1.png", png);
    const std::string imageUrl = server.baseUrl() + "/img/1.png";

    struct Case {
        const char* label;
        std::function<void()> cause;
        std::function<bool()> takenIn;  // checked after the frame
    };
    bool answered = false;
    const Case cases[] = {
        {"HTTP answer",
         [&] {
             httpWorker->enqueueRequest(
                 {"/api/v1/public/users/alice", {}, {}, [&answered](const auto&) { answered = true; }});
         },
         [&] { return answered; }},
        {"image ready", [&] { images->getTexture(imageUrl); },
         [&] { return images->stateOf(imageUrl) == cache::ImageCache::EntryState::Ready; }},
        {"channel message",
         [&] {
             channel->pushEvent({{"action", "pong"}});
         },
         [&] {
             network::WebSocketEvent event;
             return !channel->pollEvent(event);  // drained by the frame
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        settle();
        const auto frames = app.getFramesDrawn();
        c.cause();
        ASSERT_TRUE(deliverWake());
        // Due once a display refresh has passed since the last frame.
        clock.advance(app.getPacer().getFrameInterval());
        ASSERT_TRUE(app.getPacer().frameDue(clock.now()));
        ASSERT_EQ(app.iterate(), SDL_APP_CONTINUE);
        EXPECT_EQ(app.getFramesDrawn(), frames + 1);
        EXPECT_TRUE(c.takenIn());
    }
}

TEST_F(FrameWakeGlTest, InputDrawsAndAHiddenWindowDoesNot) {
    SDL_Event motion{};
    motion.type = SDL_EVENT_MOUSE_MOTION;
    motion.motion.windowID = SDL_GetWindowID(app.getWindow());
    motion.motion.x = 10;
    motion.motion.y = 10;
    auto frames = app.getFramesDrawn();
    app.handleEvent(&motion);
    clock.advance(app.getPacer().getFrameInterval());
    ASSERT_EQ(app.iterate(), SDL_APP_CONTINUE);
    EXPECT_EQ(app.getFramesDrawn(), frames + 1);
    settle();

    SDL_HideWindow(app.getWindow());
    frames = app.getFramesDrawn();
    app.handleEvent(&motion);
    clock.advance(1s);
    ASSERT_EQ(app.iterate(), SDL_APP_CONTINUE);
    EXPECT_FALSE(app.getPacer().nextFrameAt());
    // Results still come in while hidden, without a frame.
    channel->pushEvent({{"action", "pong"}});
    ASSERT_TRUE(deliverWake());
    ASSERT_EQ(app.iterate(), SDL_APP_CONTINUE);
    network::WebSocketEvent event;
    EXPECT_FALSE(channel->pollEvent(event));
    EXPECT_EQ(app.getFramesDrawn(), frames);

    SDL_ShowWindow(app.getWindow());
    clock.advance(app.getPacer().getFrameInterval());
    ASSERT_EQ(app.iterate(), SDL_APP_CONTINUE);
    EXPECT_EQ(app.getFramesDrawn(), frames + 1);
}

TEST_F(FrameWakeGlTest, SomethingMovingGetsFramesOnlyWhileItAsks) {
    SDL_Event exposed{};
    exposed.type = SDL_EVENT_WINDOW_EXPOSED;
    exposed.window.windowID = SDL_GetWindowID(app.getWindow());
    app.handleEvent(&exposed);
    // Asked for during the frame, as a progress bar does while drawn.
    platform::requestAnimationFrame(100ms);
    const auto drawnAt = clock.now();
    ASSERT_EQ(app.iterate(), SDL_APP_CONTINUE);
    settle();
    // The settling frames came first; the asked-for one 100 ms after.
    EXPECT_GE(clock.now() - drawnAt, 100ms);
    const auto frames = app.getFramesDrawn();
    clock.advance(1s);
    ASSERT_EQ(app.iterate(), SDL_APP_CONTINUE);
    EXPECT_EQ(app.getFramesDrawn(), frames);
}

TEST_F(FrameWakeGlTest, TheWindowCannotBeMadeSmallerThanTheLayoutNeeds) {
    int width = 0;
    int height = 0;
    ASSERT_TRUE(SDL_GetWindowMinimumSize(app.getWindow(), &width, &height));
    EXPECT_EQ(width, 800);
    EXPECT_EQ(height, 500);
}

TEST_F(FrameWakeGlTest, EachWheelTurnDrawsOneFrameOnceTheGuiIsStill) {
    const SDL_WindowID id = SDL_GetWindowID(app.getWindow());
    const auto motionTo = [id](float x, float y) {
        SDL_Event event{};
        event.type = SDL_EVENT_MOUSE_MOTION;
        event.motion.windowID = id;
        event.motion.x = x;
        event.motion.y = y;
        return event;
    };
    const auto wheel = [id](float y) {
        SDL_Event event{};
        event.type = SDL_EVENT_MOUSE_WHEEL;
        event.wheel.windowID = id;
        event.wheel.y = y;
        event.wheel.mouse_x = 400;
        event.wheel.mouse_y = 400;
        return event;
    };
    // The pointer enters the window: what it hovers may take a frame more.
    SDL_Event entered = motionTo(400, 400);
    app.handleEvent(&entered);
    settle();

    // A wheel's turn: one frame. The pointer moving (over a tab that takes
    // a click only when hovered a frame before, say): the settling frames.
    struct Case {
        SDL_Event event;
        std::uint64_t frames;
    } cases[] = {{wheel(-1), 1}, {wheel(-1), 1},
                 {wheel(1), 1},  {motionTo(401, 402), 1 + FramePacer::kSettleFrames},
                 {wheel(-2), 1}, {wheel(2), 1}};
    for (Case& c : cases) {
        SCOPED_TRACE(c.event.type);
        const auto frames = app.getFramesDrawn();
        app.handleEvent(&c.event);
        settle();
        EXPECT_EQ(app.getFramesDrawn(), frames + c.frames);
    }
}
