// Stands in for the user's browser while it lives: puts a folder first on PATH
// whose "xdg-open" (what SDL_OpenURL runs on Linux) only records each URL it
// is given, one per line. PATH is restored on destruction. Create it on the
// test thread before starting threads that open URLs.
#pragma once

#include "support/TempDir.h"

#include <chrono>
#include <string>
#include <vector>

class FakeBrowser {
public:
    FakeBrowser();
    ~FakeBrowser();

    FakeBrowser(const FakeBrowser&) = delete;
    FakeBrowser& operator=(const FakeBrowser&) = delete;

    // The URLs opened so far, oldest first.
    std::vector<std::string> openedUrls() const;
    // Waits until at least count URLs were opened; false on timeout.
    bool waitForUrls(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    TempDir folder;
    std::string previousPath;
    bool hadPath = false;
};
