// Records every SDL log line while it lives, so tests can assert the exact
// lines, their priorities and their order. Installs its own log output
// function and restores the previous one (and the priorities) on destruction.
// Lines may come from any thread.
#pragma once

#include <SDL3/SDL.h>

#include <mutex>
#include <string>
#include <vector>

struct LogLine {
    int category = 0;
    SDL_LogPriority priority = SDL_LOG_PRIORITY_INFO;
    std::string text;
};

class LogCapture {
public:
    LogCapture();
    ~LogCapture();

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const;
    std::vector<std::string> texts() const;
    // True when some line has exactly this text (and priority, when given).
    bool contains(const std::string& text) const;
    bool contains(SDL_LogPriority priority, const std::string& text) const;
    // True when some line contains the fragment anywhere.
    bool mentions(const std::string& fragment) const;
    // Index of the first line with exactly this text at or after `from`, or -1.
    int indexOf(const std::string& text, int from = 0) const;
    // True when the texts appear in this order (other lines may sit between).
    bool containsInOrder(const std::vector<std::string>& texts) const;
    void clear();
    // Everything captured, one line each, for failure messages.
    std::string dump() const;

private:
    static void output(void* userdata, int category, SDL_LogPriority priority, const char* message);

    mutable std::mutex linesMutex;
    std::vector<LogLine> captured;  // guarded by linesMutex

    SDL_LogOutputFunction previousFunction = nullptr;
    void* previousUserdata = nullptr;
    SDL_LogPriority previousAppPriority = SDL_LOG_PRIORITY_INFO;
};
