// The page stack: drives the top page every frame. Held by std::shared_ptr by
// the application, the header and every page. Any thread; in practice the
// main thread. onEnter, onExit and page destructors run with pagesMutex held
// and must not call back into the router.
#pragma once

#include "ui/IPage.h"

#include <memory>
#include <mutex>
#include <vector>

class Router {
public:
    Router();
    ~Router();

    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    void push(std::unique_ptr<IPage> page);
    void pop();
    void clear();
    // The top page, or null for an empty stack. Not owning.
    IPage* currentPage();
    // False when either pointer is null.
    bool getWindowSize(int* width, int* height);
    void update(float deltaTime);
    void render(int width, int height);

private:
    template <typename Call>
    void runTopPage(Call call);
    // Drops pages removed while one of them was still running.
    void releaseRetired();

    std::vector<std::unique_ptr<IPage>> pages;  // guarded by pagesMutex; last is the top
    // Pages popped or cleared while a page call was running: kept alive until
    // that call has returned. Guarded by pagesMutex.
    std::vector<std::unique_ptr<IPage>> retired;
    int activeCalls = 0;  // page calls running now; guarded by pagesMutex
    std::mutex pagesMutex;

    std::mutex sizeMutex;
    int windowWidth = 1280;  // guarded by sizeMutex
    int windowHeight = 800;  // guarded by sizeMutex
};
