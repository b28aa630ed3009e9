/*
 * Formats each message into a stamped line and writes it to standard error under one mutex. The
 * printf-style functions differ in the level they need and the tag they pass to writeLine();
 * printMail() writes its own unstamped line under the same mutex. The level is atomic, so it is
 * read without that mutex.
 */
#include "Log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace demo {
namespace {

std::atomic<LogLevel> currentLevel{LogLevel::Normal};
std::mutex logMutex;

void writeLine(const char* tag, const char* format, va_list args) {
    char text[2048];
    // Longer messages are cut to 2047 characters plus the terminator. Formatting happens before
    // the lock, so threads wait only for the write.
    vsnprintf(text, sizeof text, format, args);
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::lock_guard<std::mutex> lock(logMutex);
    std::fprintf(stderr, "%s %s%s\n", stamp, tag, text);
    std::fflush(stderr);
}

}  // namespace

void setLogLevel(LogLevel level) { currentLevel = level; }
LogLevel logLevel() { return currentLevel; }

void logInfo(const char* format, ...) {
    if (currentLevel < LogLevel::Normal) return;
    va_list args;
    va_start(args, format);
    writeLine("", format, args);
    va_end(args);
}

void logDebug(const char* format, ...) {
    if (currentLevel < LogLevel::Verbose) return;
    va_list args;
    va_start(args, format);
    writeLine("debug: ", format, args);
    va_end(args);
}

// Has no level check, so errors show even under Quiet.
void logError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    writeLine("error: ", format, args);
    va_end(args);
}

void logNotice(const char* format, ...) {
    va_list args;
    va_start(args, format);
    writeLine("", format, args);
    va_end(args);
}

void printMail(const std::string& to, const std::string& code) {
    std::lock_guard<std::mutex> lock(logMutex);
    std::fprintf(stderr, "MAIL to=%s code=%s\n", to.c_str(), code.c_str());
    std::fflush(stderr);
}

}  // namespace demo
