/*
 * Keeps a stack of pages and passes each frame's update and render to the top one. Stack changes
 * happen under pagesMutex, but the page's own update or render runs with it released, so a page
 * can push, pop or clear from inside that call. activeCalls counts the calls in progress; while it
 * is above zero, removed pages wait in retired instead of being destroyed under their own running
 * code.
 */
#include "ui/Router.h"

#include "platform/ControlCharacters.h"
#include "platform/Platform.h"

#include <exception>
#include <string>

namespace {

constexpr std::size_t reservedPages = 16;

void enterSilently(IPage& page) {
    try {
        page.onEnter();
    } catch (...) {
        // Lifecycle hooks may not disturb navigation.
    }
}

void exitSilently(IPage& page) {
    try {
        page.onExit();
    } catch (...) {
        // Lifecycle hooks may not disturb navigation.
    }
}

}  // namespace

Router::Router() { pages.reserve(reservedPages); }

Router::~Router() {
    for (auto it = pages.rbegin(); it != pages.rend(); ++it) {
        exitSilently(**it);
    }
    pages.clear();  // bottom page first, as in clear()
    retired.clear();
}

// The covered page gets onExit before the new one gets onEnter; it stays on the stack, and pop
// enters it again. A null page changes nothing.
void Router::push(std::unique_ptr<IPage> page) {
    if (!page) {
        return;
    }
    std::lock_guard<std::mutex> lock(pagesMutex);
    if (!pages.empty()) {
        exitSilently(*pages.back());
    }
    pages.push_back(std::move(page));
    enterSilently(*pages.back());
}

void Router::pop() {
    std::lock_guard<std::mutex> lock(pagesMutex);
    if (pages.empty()) {
        return;
    }
    exitSilently(*pages.back());
    std::unique_ptr<IPage> removed = std::move(pages.back());
    pages.pop_back();
    if (activeCalls > 0) {
        // The removed page may be the one whose update or render is running.
        retired.push_back(std::move(removed));
    } else {
        removed.reset();
    }
    if (!pages.empty()) {
        enterSilently(*pages.back());
    }
}

void Router::clear() {
    std::lock_guard<std::mutex> lock(pagesMutex);
    for (auto it = pages.rbegin(); it != pages.rend(); ++it) {
        exitSilently(**it);
    }
    // Moving leaves null pointers in pages, which the clear below drops without destroying a page.
    if (activeCalls > 0) {
        for (auto& page : pages) {
            retired.push_back(std::move(page));
        }
    }
    pages.clear();  // bottom page first
}

IPage* Router::currentPage() {
    std::lock_guard<std::mutex> lock(pagesMutex);
    return pages.empty() ? nullptr : pages.back().get();
}

bool Router::getWindowSize(int* width, int* height) {
    if (width == nullptr || height == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lock(sizeMutex);
    *width = windowWidth;
    *height = windowHeight;
    return true;
}

// The count goes up under the same lock that picks the page, so no pop can destroy it between the
// two steps. std::mutex is not recursive: holding it across call would deadlock a page that pushes
// or pops. An exception leaving call would skip releaseRetired and leave the count raised, so
// update and render catch inside their lambdas.
template <typename Call>
void Router::runTopPage(Call call) {
    IPage* page = nullptr;
    {
        std::lock_guard<std::mutex> lock(pagesMutex);
        if (pages.empty()) {
            return;
        }
        page = pages.back().get();
        ++activeCalls;
    }
    call(*page);
    releaseRetired();
}

// Only the last call to return frees anything: with two running, the count drops to 1 and retired
// stays, then to 0 and it is swapped out.
void Router::releaseRetired() {
    std::vector<std::unique_ptr<IPage>> done;
    {
        std::lock_guard<std::mutex> lock(pagesMutex);
        if (--activeCalls == 0) {
            done.swap(retired);
        }
    }
    // Destroyed outside the lock, after the page call that used them returned.
}

void Router::update(float deltaTime) {
    runTopPage([deltaTime](IPage& page) {
        try {
            page.update(deltaTime);
        } catch (const std::exception& e) {
            logError("Router::update: Exception in page update - %s (Page: %s)",
                     platform::escapedForLog(e.what()).c_str(),
                     platform::escapedForLog(page.getTitle()).c_str());
        } catch (...) {
            logError("Router::update: Unknown exception in page update (Page: %s)",
                     platform::escapedForLog(page.getTitle()).c_str());
        }
    });
}

void Router::render(int width, int height) {
    {
        // Stored before the page runs, so getWindowSize called from its render gives this frame's
        // size.
        std::lock_guard<std::mutex> lock(sizeMutex);
        windowWidth = width;
        windowHeight = height;
    }
    runTopPage([](IPage& page) {
        try {
            page.render();
        } catch (const std::exception& e) {
            logError("Router::render: Exception in page render - %s (Page: %s)",
                     platform::escapedForLog(e.what()).c_str(),
                     platform::escapedForLog(page.getTitle()).c_str());
        } catch (...) {
            logError("Router::render: Unknown exception in page render (Page: %s)",
                     platform::escapedForLog(page.getTitle()).c_str());
        }
    });
}
