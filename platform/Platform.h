// Platform services shared by every subsystem: the per-user data folder,
// opening web addresses in the browser, the process's SIGPIPE setting, and
// the log helpers that write to SDL's application category. Free functions
// without state; any thread.
#pragma once

#include <string>

// The per-user data folder (SDL's pref path for "quorvex"/"orbalune"), created
// when missing, with its trailing separator; "" when SDL cannot give one.
// Main thread.
std::string getCacheDirectory();

// The per-user configuration folder ($XDG_CONFIG_HOME/orbalune/, else
// ~/.config/orbalune/), created owner-only when missing, with its trailing
// separator; "" when there is no home to put it in. Any thread.
std::string getConfigDirectory();

// Opens an http or https URL in the user's browser. Returns false for an empty
// URL, any other scheme, or when the platform refuses it. Any thread.
bool openURL(const std::string& url);

// Makes writes to a connection the peer has closed fail with EPIPE instead of
// ending the process with SIGPIPE (TLS libraries write through plain write(),
// which cannot be told not to raise it). Process-wide; call once at start-up,
// before any thread starts.
void ignoreBrokenPipeSignal();

// Sets the process's character type (LC_CTYPE only: numbers keep the C
// locale's format) to the user's locale when that is UTF-8, else to C.UTF-8:
// every text of the client is UTF-8, and the window system's title
// conversion goes through this locale. Returns the locale now in effect ("C"
// when no UTF-8 locale exists). Process-wide; call once at start-up, before
// any thread starts.
std::string useUtf8CharacterType();

// One helper per priority, all in SDL's application category. printf-style.
void logDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logWarn(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logError(const char* format, ...) __attribute__((format(printf, 1, 2)));
