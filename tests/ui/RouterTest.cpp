/*
 * Checks the router's page stack through a journal: pages that write down the calls they get are
 * pushed, the stack is changed or driven, and the journal is compared as a whole, so a missing,
 * extra or misplaced call fails. Leaving and entering pages happens at once inside push, pop and
 * clear. When a page changes the stack from its own render, its destruction waits until that
 * render returns. Other tests cover the stored window size and exceptions thrown by pages.
 */
#include "ui/Router.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Records every call the router makes, as "<name>.<call>", into a shared journal.
class JournalPage : public IPage {
public:
    // The journal is borrowed and must outlive the page, whose destructor still writes to it; the
    // tests therefore declare it before the router.
    JournalPage(std::string name, std::vector<std::string>* journal)
        : name(std::move(name)), journal(journal) {}
    ~JournalPage() override { journal->push_back(name + ".destroyed"); }

    void onEnter() override { journal->push_back(name + ".enter"); }
    void onExit() override { journal->push_back(name + ".exit"); }
    void update(float) override {
        journal->push_back(name + ".update");
        // An empty std::function would throw when called, hence the check. The entry is written
        // first, so whatever the hook records comes after it.
        if (onUpdate) onUpdate();
    }
    void render() override {
        journal->push_back(name + ".render");
        if (onRender) onRender();
    }
    std::string getTitle() override { return name; }

    std::function<void()> onUpdate;
    std::function<void()> onRender;

private:
    std::string name;
    std::vector<std::string>* journal;
};

struct StackCase {
    const char* label;
    std::vector<std::string> setup;  // pages pushed first
    std::function<void(Router&)> act;
    std::vector<std::string> expected;  // journal after the setup
    const char* top;                    // title of the top page afterwards, or null
};

}  // namespace

TEST(RouterTest, StackOperationsCallHooksInOrder) {
    // In clear, all three exits come before the first destruction. A covered page got its onExit
    // when the next one was pushed and gets it again here, so onExit can run twice with no onEnter
    // between.
    const std::vector<StackCase> cases = {
        {"push null does nothing", {"a"}, [](Router& r) { r.push(nullptr); }, {}, "a"},
        {"pop on empty stack", {}, [](Router& r) { r.pop(); }, {}, nullptr},
        {"pop only page", {"a"}, [](Router& r) { r.pop(); }, {"a.exit", "a.destroyed"}, nullptr},
        {"pop uncovers page below",
         {"a", "b"},
         [](Router& r) { r.pop(); },
         {"b.exit", "b.destroyed", "a.enter"},
         "a"},
        {"clear exits top down, destroys bottom up",
         {"a", "b", "c"},
         [](Router& r) { r.clear(); },
         {"c.exit", "b.exit", "a.exit", "a.destroyed", "b.destroyed", "c.destroyed"},
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> journal;
        Router router;
        for (const auto& name : c.setup) {
            router.push(std::make_unique<JournalPage>(name, &journal));
        }
        // Drops what the setup recorded (for a and b: a.enter, a.exit, b.enter), so that only the
        // calls caused by act are compared.
        journal.clear();
        c.act(router);
        EXPECT_EQ(journal, c.expected);
        IPage* top = router.currentPage();
        if (c.top == nullptr) {
            EXPECT_EQ(top, nullptr);
        } else {
            ASSERT_NE(top, nullptr);
            EXPECT_EQ(top->getTitle(), c.top);
        }
        journal.clear();
    }
}

TEST(RouterTest, PushCoversTopAndEntersNewPage) {
    std::vector<std::string> journal;
    Router router;
    router.push(std::make_unique<JournalPage>("a", &journal));
    router.push(std::make_unique<JournalPage>("b", &journal));
    // The covered page is left before the new one is entered, and it is not destroyed: it stays
    // below for a later pop.
    EXPECT_EQ(journal, (std::vector<std::string>{"a.enter", "a.exit", "b.enter"}));
}

TEST(RouterTest, OnlyTopPageIsDrivenAndDestructorExitsRemainingPages) {
    std::vector<std::string> journal;
    {
        Router router;
        router.push(std::make_unique<JournalPage>("a", &journal));
        router.push(std::make_unique<JournalPage>("b", &journal));
        journal.clear();
        router.update(0.016f);
        router.render(800, 600);
        EXPECT_EQ(journal, (std::vector<std::string>{"b.update", "b.render"}));
        journal.clear();
    }
    // The destructor goes in the same order as clear: exits from the top down, then destruction
    // from the bottom up.
    EXPECT_EQ(journal, (std::vector<std::string>{"b.exit", "a.exit", "a.destroyed", "b.destroyed"}));
}

TEST(RouterTest, WindowSizeIsStoredByRenderEvenWithEmptyStack) {
    Router router;
    int width = 0;
    int height = 0;
    // Both pointers are required; one null is enough for a false.
    EXPECT_FALSE(router.getWindowSize(nullptr, &height));
    EXPECT_FALSE(router.getWindowSize(&width, nullptr));
    ASSERT_TRUE(router.getWindowSize(&width, &height));
    // Before the first render the router reports a default size, not zero or a failure.
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 800);
    router.render(1600, 900);
    ASSERT_TRUE(router.getWindowSize(&width, &height));
    EXPECT_EQ(width, 1600);
    EXPECT_EQ(height, 900);
}

TEST(RouterTest, PageExceptionsAreLoggedWithTitleAndPageStays) {
    struct ExceptionCase {
        const char* label;
        bool inRender;
        bool standard;
        const char* expectedLine;
    };
    const std::vector<ExceptionCase> cases = {
        {"update std", false, true, "Router::update: Exception in page update - boom (Page: Games)"},
        {"update other", false, false, "Router::update: Unknown exception in page update (Page: Games)"},
        {"render std", true, true, "Router::render: Exception in page render - boom (Page: Games)"},
        {"render other", true, false, "Router::render: Unknown exception in page render (Page: Games)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> journal;
        Router router;
        auto page = std::make_unique<JournalPage>("Games", &journal);
        // The flag is copied into the lambda, which the page keeps. An int is not a
        // std::exception, so throwing 42 takes the path that has no message to log.
        auto thrower = [standard = c.standard] {
            if (standard) throw std::runtime_error("boom");
            throw 42;
        };
        (c.inRender ? page->onRender : page->onUpdate) = thrower;
        IPage* raw = page.get();
        router.push(std::move(page));

        LogCapture log;
        // One of the two calls throws in each frame, so two frames give two lines. The second line
        // shows that the page is still driven after its first exception.
        for (int frame = 0; frame < 2; ++frame) {
            router.update(0.0f);
            router.render(100, 100);
        }
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 2u) << log.dump();
        for (const auto& line : lines) {
            EXPECT_EQ(line.text, c.expectedLine);
            EXPECT_EQ(line.priority, SDL_LOG_PRIORITY_ERROR);
            EXPECT_EQ(line.category, SDL_LOG_CATEGORY_APPLICATION);
        }
        EXPECT_EQ(router.currentPage(), raw);
    }
}

TEST(RouterTest, LifecycleHookExceptionsAreSwallowedSilently) {
    struct ThrowingHooks : IPage {
        void onEnter() override { throw std::runtime_error("enter"); }
        void onExit() override { throw 1; }
        void update(float) override {}
        void render() override {}
        std::string getTitle() override { return "hooks"; }
    };
    LogCapture log;
    Router router;
    // The first push runs into a throwing onEnter, the second push and the pop into an onExit and
    // an onEnter, and clear into an onExit. The stack must change all the same and end up empty.
    router.push(std::make_unique<ThrowingHooks>());
    router.push(std::make_unique<ThrowingHooks>());
    router.pop();
    router.clear();
    EXPECT_EQ(router.currentPage(), nullptr);
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

// A page whose Back button pops itself goes on touching its members after
// the call; it must stay alive until its render returns.
TEST(RouterTest, PageThatPopsItselfLivesUntilItsRenderReturns) {
    std::vector<std::string> journal;
    Router router;
    router.push(std::make_unique<JournalPage>("list", &journal));
    auto overview = std::make_unique<JournalPage>("overview", &journal);
    JournalPage* self = overview.get();
    // The lambda and the name it reads both live in the page that pop removes, so destroying the
    // page inside pop would leave the rest of this code on freed memory.
    overview->onRender = [&] {
        router.pop();
        journal.push_back("after pop: " + self->getTitle());
    };
    router.push(std::move(overview));
    journal.clear();

    router.render(800, 600);
    // pop itself leaves the page and enters the one below; only the destruction waits for render
    // to return.
    EXPECT_EQ(journal, (std::vector<std::string>{"overview.render", "overview.exit", "list.enter",
                                                 "after pop: overview", "overview.destroyed"}));
    ASSERT_NE(router.currentPage(), nullptr);
    EXPECT_EQ(router.currentPage()->getTitle(), "list");
}

TEST(RouterTest, PagePushedDuringRenderIsDrawnNextFrame) {
    std::vector<std::string> journal;
    Router router;
    auto list = std::make_unique<JournalPage>("list", &journal);
    JournalPage* raw = list.get();
    bool opened = false;
    raw->onRender = [&] {
        if (!opened) {
            opened = true;
            router.push(std::make_unique<JournalPage>("overview", &journal));
        }
    };
    router.push(std::move(list));
    journal.clear();
    router.render(800, 600);
    router.update(0.0f);
    router.render(800, 600);
    // The new page is entered at once but gets an update before it is first drawn: the running
    // render does not go on to it.
    EXPECT_EQ(journal, (std::vector<std::string>{"list.render", "list.exit", "overview.enter",
                                                 "overview.update", "overview.render"}));
}

TEST(RouterTest, ClearFromRenderKeepsRunningPageAliveAndAcceptsNewPage) {
    std::vector<std::string> journal;
    Router router;
    auto page = std::make_unique<JournalPage>("profile", &journal);
    // The stack is empty after clear, so push has no page to leave and enters fresh straight away,
    // while this lambda is still running inside the removed page.
    page->onRender = [&] {
        router.clear();
        router.push(std::make_unique<JournalPage>("fresh", &journal));
        journal.push_back("still running");
    };
    router.push(std::move(page));
    journal.clear();
    router.render(800, 600);
    EXPECT_EQ(journal, (std::vector<std::string>{"profile.render", "profile.exit", "fresh.enter",
                                                 "still running", "profile.destroyed"}));
    EXPECT_EQ(router.currentPage()->getTitle(), "fresh");
}
