/*
 * Diverts SDL's log output into a list guarded by a mutex, and answers questions about that list.
 * The static callback finds its object through the userdata pointer. Queries go through lines(),
 * which copies the list under the lock, so they search a snapshot and logging threads are held up
 * only for the copy.
 */
#include "support/LogCapture.h"

LogCapture::LogCapture() {
    SDL_GetLogOutputFunction(&previousFunction, &previousUserdata);
    previousAppPriority = SDL_GetLogPriority(SDL_LOG_CATEGORY_APPLICATION);
    // SDL drops messages below a category's priority before they reach the output function, so the
    // application category is lowered to let verbose lines through.
    SDL_SetLogPriority(SDL_LOG_CATEGORY_APPLICATION, SDL_LOG_PRIORITY_VERBOSE);
    SDL_SetLogOutputFunction(&LogCapture::output, this);
}

LogCapture::~LogCapture() {
    // The old function goes back first, so new log lines stop being directed at this object before
    // its members are destroyed.
    SDL_SetLogOutputFunction(previousFunction, previousUserdata);
    SDL_SetLogPriority(SDL_LOG_CATEGORY_APPLICATION, previousAppPriority);
}

void LogCapture::output(void* userdata, int category, SDL_LogPriority priority, const char* message) {
    auto* self = static_cast<LogCapture*>(userdata);
    std::lock_guard<std::mutex> lock(self->linesMutex);
    // A std::string must not be built from a null pointer, so a null message is stored as empty
    // text.
    self->captured.push_back(LogLine{category, priority, message != nullptr ? message : ""});
}

std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(linesMutex);
    return captured;
}

std::vector<std::string> LogCapture::texts() const {
    std::vector<std::string> result;
    for (const auto& line : lines()) {
        result.push_back(line.text);
    }
    return result;
}

bool LogCapture::contains(const std::string& text) const { return indexOf(text) >= 0; }

bool LogCapture::contains(SDL_LogPriority priority, const std::string& text) const {
    for (const auto& line : lines()) {
        if (line.priority == priority && line.text == text) {
            return true;
        }
    }
    return false;
}

bool LogCapture::mentions(const std::string& fragment) const {
    for (const auto& line : lines()) {
        if (line.text.find(fragment) != std::string::npos) {
            return true;
        }
    }
    return false;
}

int LogCapture::indexOf(const std::string& text, int from) const {
    const auto all = lines();
    for (int i = from; i < static_cast<int>(all.size()); ++i) {
        if (all[i].text == text) {
            return i;
        }
    }
    return -1;
}

bool LogCapture::containsInOrder(const std::vector<std::string>& texts) const {
    int from = 0;
    for (const auto& text : texts) {
        const int at = indexOf(text, from);
        if (at < 0) {
            return false;
        }
        // Moving past the match means a repeated text needs its own line. With lines A, B, A, the
        // list {A, A} matches at 0 and 2, but {B, B} fails.
        from = at + 1;
    }
    return true;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(linesMutex);
    captured.clear();
}

// The number in brackets is the numeric SDL priority, so a line "ready" at priority 4 appears as
// "[4] ready".
std::string LogCapture::dump() const {
    std::string result;
    for (const auto& line : lines()) {
        result.append("[").append(std::to_string(static_cast<int>(line.priority))).append("] ");
        result.append(line.text).append("\n");
    }
    return result;
}
