// The interface every page below the header bar implements. Pages are owned
// by the Router and called on the main thread.
#pragma once

#include <string>

class IPage {
public:
    virtual ~IPage() = default;

    // The page has become the top page (pushed, or uncovered by a pop).
    virtual void onEnter() {}
    // The page stops being the top page (covered, popped or cleared).
    virtual void onExit() {}
    virtual void update(float deltaTime) = 0;
    // Draws the page; pages ask Router::getWindowSize for the size.
    virtual void render() = 0;
    virtual std::string getTitle() = 0;
    virtual bool isEnabled() const { return true; }
};
