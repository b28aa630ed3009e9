#include "support/FakeBrowser.h"

#include <SDL3/SDL.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

namespace {

const char* const kScriptName = "xdg-open";
const char* const kLogName = "opened-urls";

}  // namespace

FakeBrowser::FakeBrowser() {
    const auto script = folder.path() / kScriptName;
    const auto log = folder.path() / kLogName;
    {
        std::ofstream out(script);
        out << "#!/bin/sh\n"
            << "printf '%s\\n' \"$1\" >> '" << log.string() << "'\n";
    }
    chmod(script.c_str(), 0700);

    if (const char* path = SDL_getenv("PATH")) {
        previousPath = path;
    }
    const std::string newPath = folder.path().string() + (previousPath ? ":" + *previousPath : std::string());
    // Updates SDL's copy of the environment (which the opened process gets)
    // together with the process's own.
    SDL_setenv_unsafe("PATH", newPath.c_str(), 1);
}

FakeBrowser::~FakeBrowser() {
    if (previousPath) {
        SDL_setenv_unsafe("PATH", previousPath->c_str(), 1);
    } else {
        SDL_unsetenv_unsafe("PATH");
    }
}

std::vector<std::string> FakeBrowser::openedUrls() const {
    std::vector<std::string> urls;
    std::ifstream in(folder.path() / kLogName);
    std::string line;
    while (std::getline(in, line)) {
        urls.push_back(line);
    }
    return urls;
}

bool FakeBrowser::waitForUrls(std::size_t count, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (openedUrls().size() < count) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
