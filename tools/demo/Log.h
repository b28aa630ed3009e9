// The service's log: one line per event on standard error, with a UTC time
// stamp, behind one mutex so lines from request threads never interleave.
// Any thread. Secrets never go through here in clear, with one exception:
// printMail, which stands in for sending an e-mail.
#pragma once

#include <string>

namespace demo {

enum class LogLevel { Quiet = 0, Normal = 1, Verbose = 2 };

void setLogLevel(LogLevel level);
LogLevel logLevel();

// printf-style; logInfo is hidden by --quiet, logDebug shown only with --verbose.
void logInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logError(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Shown even with --quiet: where the CA file is, the listening address.
void logNotice(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The "e-mail" with a sign-in code, always printed as a line of its own:
//   MAIL to=<address> code=<code>
void printMail(const std::string& to, const std::string& code);

}  // namespace demo
