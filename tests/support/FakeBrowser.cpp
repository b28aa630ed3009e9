/*
 * Builds a shell script named xdg-open in a temporary folder and puts that folder at the front of
 * PATH. The script appends its first argument to a text file, which the query methods read afresh
 * on each call, so the file is the only channel between the launched processes and the test.
 */
#include "support/FakeBrowser.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

FakeBrowser::FakeBrowser() {
    const auto script = folder.path() / "xdg-open";
    const auto record = folder.path() / "opened.txt";
    {
        std::ofstream out(script);
        out << "#!/bin/sh\n"
            << "printf '%s\\n' \"$1\" >> '" << record.string() << "'\n";
    }
    chmod(script.c_str(), 0755);
    const char* path = getenv("PATH");
    hadPath = path != nullptr;
    previousPath = hadPath ? path : "";
    // Without an earlier PATH no colon is added, because an empty PATH entry would mean the
    // current directory.
    const std::string newPath = folder.path().string() + (hadPath ? ":" + previousPath : "");
    setenv("PATH", newPath.c_str(), 1);
}

FakeBrowser::~FakeBrowser() {
    if (hadPath) {
        setenv("PATH", previousPath.c_str(), 1);
    } else {
        unsetenv("PATH");
    }
}

std::vector<std::string> FakeBrowser::openedUrls() const {
    std::vector<std::string> urls;
    std::ifstream in(folder.path() / "opened.txt");
    std::string line;
    while (std::getline(in, line)) {
        urls.push_back(line);
    }
    return urls;
}

bool FakeBrowser::waitForUrls(std::size_t count, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (openedUrls().size() >= count) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look after the deadline catches a URL recorded during the final sleep, and gives a
    // zero timeout one check.
    return openedUrls().size() >= count;
}
