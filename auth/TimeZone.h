// The computer's time zone as an IANA name, the shape check for zone names,
// and the choice of the zone to give an account that has none. Free functions
// without state; main thread (the time zone sync after a sign-in).
#pragma once

#include <filesystem>
#include <string>

// The computer's zone as an IANA name, or "". Windows: the time zone key name
// mapped through ianaFromWindowsTimeZone. Elsewhere: ianaTimeZoneFromSystem
// on the real root folder.
std::string getLocalIanaTimeZone();

// The IANA name of a Windows time zone key name (exact, case-sensitive), or
// "" for a key name the table does not know.
std::string ianaFromWindowsTimeZone(const std::string& keyName);

// The zone configured below `root`: the part after the last "zoneinfo" folder
// of the target of the etc/localtime symbolic link, else the first line of
// etc/timezone, else "". The root is a parameter so the rules can be checked
// against a folder of prepared files.
std::string ianaTimeZoneFromSystem(const std::filesystem::path& root);

// 1 to 64 bytes, no space, no backslash, no "..", and either "UTC" or a
// first "/" that is neither the first nor the last character.
bool isValidTimeZone(const std::string& name);

// The zone to send: "" when the account already has one; else the local zone
// when it passes the shape check; else the suggestion when it does; else "".
std::string chooseTimeZone(const std::string& current, const std::string& local,
                           const std::string& suggested);
