/*
 * Turns what the operating system says about its time zone into an IANA name and decides which
 * zone name an account should get. On Windows the registry-style key name is converted to UTF-8
 * and looked up in a fixed table; elsewhere the name is cut out of the etc/localtime link target
 * or read from etc/timezone. Each lookup reports failure as an empty string and does no shape
 * check itself. That check happens in chooseTimeZone, which takes the detected name and a
 * suggestion as plain arguments, so detection and choice can be used separately.
 */
#include "auth/TimeZone.h"

#include <fstream>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// Both pointers refer to string literals, so the table can be constexpr and its rows stay valid
// for the whole run.
struct WindowsZone {
    const char* windowsName;
    const char* ianaName;
};

// Searched in order; the first exact match wins.
constexpr WindowsZone kWindowsZones[] = {
    {"Pacific Standard Time", "America/Los_Angeles"},
    {"Mountain Standard Time", "America/Denver"},
    {"US Mountain Standard Time", "America/Phoenix"},
    {"Central Standard Time", "America/Chicago"},
    {"Eastern Standard Time", "America/New_York"},
    {"Alaskan Standard Time", "America/Anchorage"},
    {"Hawaiian Standard Time", "Pacific/Honolulu"},
    {"Aleutian Standard Time", "America/Adak"},
    {"Atlantic Standard Time", "America/Halifax"},
    {"Newfoundland Standard Time", "America/St_Johns"},
    {"SA Pacific Standard Time", "America/Bogota"},
    {"SA Western Standard Time", "America/La_Paz"},
    {"Pacific SA Standard Time", "America/Santiago"},
    {"E. South America Standard Time", "America/Sao_Paulo"},
    {"Argentina Standard Time", "America/Buenos_Aires"},
    {"Central America Standard Time", "America/Guatemala"},
    {"Mexico Standard Time", "America/Mexico_City"},
    {"GMT Standard Time", "Europe/London"},
    {"Greenwich Standard Time", "Atlantic/Reykjavik"},
    {"W. Europe Standard Time", "Europe/Berlin"},
    {"Central Europe Standard Time", "Europe/Budapest"},
    {"Romance Standard Time", "Europe/Paris"},
    {"Central European Standard Time", "Europe/Warsaw"},
    {"E. Europe Standard Time", "Europe/Chisinau"},
    {"FLE Standard Time", "Europe/Kiev"},
    {"GTB Standard Time", "Europe/Bucharest"},
    {"Russian Standard Time", "Europe/Moscow"},
    {"Turkey Standard Time", "Europe/Istanbul"},
    {"Israel Standard Time", "Asia/Jerusalem"},
    {"Arab Standard Time", "Asia/Riyadh"},
    {"Arabian Standard Time", "Asia/Dubai"},
    {"Iran Standard Time", "Asia/Tehran"},
    {"Afghanistan Standard Time", "Asia/Kabul"},
    {"Pakistan Standard Time", "Asia/Karachi"},
    {"India Standard Time", "Asia/Calcutta"},
    {"Sri Lanka Standard Time", "Asia/Colombo"},
    {"Nepal Standard Time", "Asia/Katmandu"},
    {"Central Asia Standard Time", "Asia/Almaty"},
    {"Bangladesh Standard Time", "Asia/Dhaka"},
    {"Myanmar Standard Time", "Asia/Rangoon"},
    {"SE Asia Standard Time", "Asia/Bangkok"},
    {"China Standard Time", "Asia/Shanghai"},
    {"Singapore Standard Time", "Asia/Singapore"},
    {"Taipei Standard Time", "Asia/Taipei"},
    {"W. Australia Standard Time", "Australia/Perth"},
    {"Tokyo Standard Time", "Asia/Tokyo"},
    {"Korea Standard Time", "Asia/Seoul"},
    {"North Asia Standard Time", "Asia/Krasnoyarsk"},
    {"AUS Eastern Standard Time", "Australia/Sydney"},
    {"Cen. Australia Standard Time", "Australia/Adelaide"},
    {"E. Australia Standard Time", "Australia/Brisbane"},
    {"Tasmania Standard Time", "Australia/Hobart"},
    {"West Pacific Standard Time", "Pacific/Port_Moresby"},
    {"New Zealand Standard Time", "Pacific/Auckland"},
    {"Fiji Standard Time", "Pacific/Fiji"},
    {"UTC", "UTC"},
    {"UTC-11", "Pacific/Pago_Pago"},
};

// Counted in bytes; a name of exactly 64 still passes.
constexpr std::size_t kMaxTimeZoneLength = 64;

// The part of a zoneinfo path after its last "zoneinfo" folder, without the
// "posix" or "right" variant folders; "" when there is none.
std::string zoneFromZoneinfoPath(const std::filesystem::path& target) {
    // For "/usr/share/zoneinfo/posix/Europe/Berlin" the parts up to "zoneinfo" are passed over,
    // "posix" is dropped, and "Europe" and "Berlin" are joined to "Europe/Berlin". A relative
    // target such as "../usr/share/zoneinfo/UTC" works the same way and gives "UTC".
    std::string zone;
    bool afterZoneinfo = false;
    for (const auto& part : target) {
        const std::string name = part.generic_string();
        if (name == "zoneinfo") {
            // A later "zoneinfo" folder starts the name afresh, so only what follows the last one
            // counts.
            zone.clear();
            afterZoneinfo = true;
            continue;
        }
        // Iterating a path yields "/" for its root and an empty part for a trailing slash; neither
        // belongs in the name.
        if (!afterZoneinfo || name.empty() || name == "/") {
            continue;
        }
        // Dropped only while the name is still empty; a part called "posix" further down would be
        // kept.
        if (zone.empty() && (name == "posix" || name == "right")) {
            continue;
        }
        if (!zone.empty()) {
            zone += '/';
        }
        zone += name;
    }
    return zone;
}

}  // namespace

std::string ianaFromWindowsTimeZone(const std::string& keyName) {
    for (const auto& row : kWindowsZones) {
        if (keyName == row.windowsName) {
            return row.ianaName;
        }
    }
    return {};
}

// The error_code overload makes a missing etc/localtime, or one that is a regular file, an
// ordinary case that leads on to etc/timezone instead of an exception. Only the link's own text is
// read, so the target need not exist.
std::string ianaTimeZoneFromSystem(const std::filesystem::path& root) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(root / "etc" / "localtime", error);
    if (!error) {
        std::string zone = zoneFromZoneinfoPath(target);
        // A link that leads to a place without a "zoneinfo" folder gives no name and also falls
        // through to etc/timezone.
        if (!zone.empty()) {
            return zone;
        }
    }
    std::ifstream in(root / "etc" / "timezone");
    std::string line;
    if (in && std::getline(in, line)) {
        // getline removes the "\n" but leaves the "\r" of a Windows line ending. Only the end is
        // trimmed, so leading blanks stay and make the name fail isValidTimeZone later if they are
        // spaces.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
            line.pop_back();
        }
        return line;
    }
    return {};
}

std::string getLocalIanaTimeZone() {
#ifdef _WIN32
    DYNAMIC_TIME_ZONE_INFORMATION info{};
    if (GetDynamicTimeZoneInformation(&info) == TIME_ZONE_ID_INVALID) {
        return {};
    }
    // The call can succeed without a key name, and then there is nothing to look up in the table.
    if (info.TimeZoneKeyName[0] == L'\0') {
        return {};
    }
    // With -1 as the input length the returned size includes the terminating null: "UTC" gives 4.
    // A result of 0 means failure and 1 an empty name.
    const int size = WideCharToMultiByte(CP_UTF8, 0, info.TimeZoneKeyName, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) {
        return {};
    }
    std::string keyName(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, info.TimeZoneKeyName, -1, keyName.data(), size, nullptr, nullptr);
    // Drops the terminator that the conversion wrote; left in, it would count as a character and
    // no table row would compare equal.
    keyName.resize(static_cast<std::size_t>(size - 1));
    return ianaFromWindowsTimeZone(keyName);
#else
    return ianaTimeZoneFromSystem("/");
#endif
}

bool isValidTimeZone(const std::string& name) {
    if (name.empty() || name.size() > kMaxTimeZoneLength) {
        return false;
    }
    if (name.find(' ') != std::string::npos || name.find('\\') != std::string::npos) {
        return false;
    }
    if (name.find("..") != std::string::npos) {
        return false;
    }
    if (name == "UTC") {
        return true;
    }
    // In "Europe/Berlin" the slash is at 6 of 13 characters, so it passes; "/Berlin", "Europe/"
    // and "GMT" do not. Only the first slash is looked at, which lets
    // "America/Argentina/Buenos_Aires" through. The subtraction cannot wrap because empty names
    // were turned away above.
    const auto slash = name.find('/');
    return slash != std::string::npos && slash != 0 && slash != name.size() - 1;
}

std::string chooseTimeZone(const std::string& current, const std::string& local,
                           const std::string& suggested) {
    // The current zone is not checked for shape: any text at all in it counts as a zone already
    // set.
    if (!current.empty()) {
        return {};
    }
    if (isValidTimeZone(local)) {
        return local;
    }
    if (isValidTimeZone(suggested)) {
        return suggested;
    }
    return {};
}
