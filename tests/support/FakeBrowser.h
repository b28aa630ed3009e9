// Stands in for the user's browser while it lives: an "xdg-open" script put
// first on PATH records every URL that openURL hands to the platform, so a
// test can check which page would have been opened. Restores PATH on
// destruction. One at a time, on the test's main thread.
#pragma once

#include "support/TempDir.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

class FakeBrowser {
public:
    FakeBrowser();
    ~FakeBrowser();

    FakeBrowser(const FakeBrowser&) = delete;
    FakeBrowser& operator=(const FakeBrowser&) = delete;

    // Every URL opened so far, oldest first.
    std::vector<std::string> openedUrls() const;
    // Waits until `count` URLs have been opened (the script runs in the
    // background); false when the limit passes first.
    bool waitForUrls(std::size_t count,
                     std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;

private:
    TempDir folder;
    std::optional<std::string> previousPath;
};
