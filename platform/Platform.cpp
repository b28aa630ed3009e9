/*
 * Wraps SDL and the C library for per-user folders, web pages, signal and locale set-up, and
 * logging. The folder functions report failure as an empty string, while openURL logs the reason
 * through logWarn and returns false. The log helpers are all generated by one macro at the end.
 */
#include "platform/Platform.h"

#include <SDL3/SDL.h>
#include <langinfo.h>
#include <signal.h>

#include <clocale>
#include <cstring>

#include <cstdarg>
#include <filesystem>
#include <system_error>

std::string getCacheDirectory() {
    char* prefPath = SDL_GetPrefPath("quorvex", "orbalune");
    if (prefPath == nullptr) {
        return {};
    }
    std::string directory(prefPath);
    // SDL hands over ownership of the buffer, so it is freed once the string has its own copy.
    SDL_free(prefPath);

    // SDL creates the folder; this only covers it having vanished since.
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::u8path(directory), ignored);
    return directory;
}

std::string getConfigDirectory() {
    // SDL keeps its own copy of the environment, which is the one tests change.
    SDL_Environment* environment = SDL_GetEnvironment();
    const char* configHome = SDL_GetEnvironmentVariable(environment, "XDG_CONFIG_HOME");
    std::filesystem::path base;
    // An unset, empty or relative value falls through to HOME, which must be absolute too.
    if (configHome != nullptr && configHome[0] == '/') {
        base = std::filesystem::u8path(configHome);
    } else if (const char* home = SDL_GetEnvironmentVariable(environment, "HOME");
               home != nullptr && home[0] == '/') {
        base = std::filesystem::u8path(home) / ".config";
    } else {
        return {};
    }
    const std::filesystem::path folder = base / "orbalune";
    std::error_code error;
    // The result is true only when the folder was created just now, so an existing one keeps the
    // permissions its user chose.
    if (std::filesystem::create_directories(folder, error)) {
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
    }
    // This check alone decides the result: a failed permission change still returns the folder,
    // but a plain file of that name gives "".
    if (!std::filesystem::is_directory(folder, error)) {
        return {};
    }
    return folder.string() + "/";
}

void ignoreBrokenPipeSignal() { signal(SIGPIPE, SIG_IGN); }

std::string useUtf8CharacterType() {
    auto utf8 = [] { return std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0; };
    // The empty name selects the locale from the user's environment. It may be valid yet use
    // another encoding, so the codeset is checked as well.
    for (const char* name : {"", "C.UTF-8"}) {
        if (std::setlocale(LC_CTYPE, name) != nullptr && utf8()) {
            return std::setlocale(LC_CTYPE, nullptr);
        }
    }
    // A rejected attempt may have left a non-UTF-8 locale in force, so "C" is set again.
    std::setlocale(LC_CTYPE, "C");
    return "C";
}

namespace {

// Only web pages may be opened: the URLs come from the server.
bool hasWebScheme(const std::string& url, std::string* scheme) {
    const auto colon = url.find(':');
    *scheme = colon == std::string::npos ? std::string() : url.substr(0, colon);
    std::string lower;
    for (char c : *scheme) {
        lower += static_cast<char>(SDL_tolower(static_cast<unsigned char>(c)));
    }
    return lower == "http" || lower == "https";
}

}  // namespace

bool openURL(const std::string& url) {
    if (url.empty()) {
        logWarn("openURL: Empty URL provided");
        return false;
    }
    std::string scheme;
    if (!hasWebScheme(url, &scheme)) {
        logWarn("openURL: Refused URL with unsupported scheme '%s'", scheme.c_str());
        return false;
    }
    if (SDL_OpenURL(url.c_str())) {
        return true;
    }
    const char* error = SDL_GetError();
    if (error != nullptr && error[0] != '\0') {
        logWarn("openURL: Failed to open URL '%s': %s", url.c_str(), error);
    } else {
        logWarn("openURL: Failed to open URL '%s' (no SDL error message available)", url.c_str());
    }
    return false;
}

// Variable arguments cannot be passed on directly to another variadic function, so each helper
// hands a va_list to SDL.
#define ORBALUNE_LOG_HELPER(name, priority)                                    \
    void name(const char* format, ...) {                                       \
        va_list args;                                                          \
        va_start(args, format);                                                \
        SDL_LogMessageV(SDL_LOG_CATEGORY_APPLICATION, priority, format, args); \
        va_end(args);                                                          \
    }

ORBALUNE_LOG_HELPER(logDebug, SDL_LOG_PRIORITY_DEBUG)
ORBALUNE_LOG_HELPER(logInfo, SDL_LOG_PRIORITY_INFO)
ORBALUNE_LOG_HELPER(logWarn, SDL_LOG_PRIORITY_WARN)
ORBALUNE_LOG_HELPER(logError, SDL_LOG_PRIORITY_ERROR)

#undef ORBALUNE_LOG_HELPER
