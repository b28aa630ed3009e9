// The device token file: the one piece of account data that outlives a run.
// The service may hand out a device token at an e-mail sign-in; it is stored
// as "device_token" in the per-user data folder and sent back with the next
// e-mail sign-in. Main thread (the sign-in flow).
#pragma once

#include <string>

// The per-user data folder followed by "device_token"; "" when there is no
// data folder.
std::string getDeviceTokenPath();

// The stored token: the file's one line without trailing carriage returns and
// spaces (a single final line feed is allowed). "" when there is no file or it
// cannot be read; also "", with a warning in the log, when the file is not a
// single line of valid UTF-8 (or far too long for a token).
std::string readDeviceToken();

// Replaces the stored token. An empty token changes nothing. The file is
// written beside its final name with owner-only permissions and then renamed
// over it, so a failed write never leaves a cut-off token. Logs a warning
// when it cannot be stored.
void saveDeviceToken(const std::string& token);
