/*
 * Shortens texts and turns timestamps into short local-time strings. readableDate checks the raw
 * text position by position, converts it to local calendar fields and prints them; localTimeText
 * starts from epoch seconds and prints the same form. Both return "" on failure, which lets a
 * caller fall back to the raw text.
 */
#include "ui/PageText.h"

#include "text/TextBreaks.h"

#include <cstdio>
#include <ctime>

namespace {

const char* const monthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads `count` decimal digits at `at`; false when one is missing.
bool readDigits(const std::string& text, std::size_t at, std::size_t count, int* value) {
    // Checked before any character is read, so callers may pass positions past the end; `value` is
    // written only on success.
    if (at + count > text.size()) {
        return false;
    }
    int result = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        result = result * 10 + (text[i] - '0');
    }
    *value = result;
    return true;
}

}  // namespace

std::string cutText(const std::string& text, std::size_t limit) { return text::cutAtCluster(text, limit); }

std::string readableDate(const std::string& raw) {
    std::tm when{};
    int year = 0;
    int month = 0;
    int day = 0;
    // The length test has to precede raw[4] and raw[7]; readDigits checks its own bounds.
    if (!readDigits(raw, 0, 4, &year) || raw.size() < 10 || raw[4] != '-' || !readDigits(raw, 5, 2, &month) ||
        raw[7] != '-' || !readDigits(raw, 8, 2, &day) || month < 1 || month > 12 || day < 1 || day > 31) {
        return "";
    }
    char text[64];
    // A bare date names no moment, so it is printed without zone conversion and its day cannot
    // shift.
    if (raw.size() == 10) {
        std::snprintf(text, sizeof text, "%d %s %04d", day, monthNames[month - 1], year);
        return text;
    }
    int hour = 0;
    int minute = 0;
    int second = 0;
    if ((raw[10] != 'T' && raw[10] != ' ') || !readDigits(raw, 11, 2, &hour) || raw.size() < 16 ||
        raw[13] != ':' || !readDigits(raw, 14, 2, &minute) || hour > 23 || minute > 59) {
        return "";
    }
    std::size_t at = 16;
    if (at < raw.size() && raw[at] == ':') {
        // 60 is let through for a leap second.
        if (!readDigits(raw, at + 1, 2, &second) || second > 60) {
            return "";
        }
        // Moves from 16 to 19, just past the seconds; fraction digits are then skipped, as the
        // output shows only minutes.
        at += 3;
        if (at < raw.size() && raw[at] == '.') {
            for (++at; at < raw.size() && raw[at] >= '0' && raw[at] <= '9'; ++at) {
            }
        }
    }
    when.tm_year = year - 1900;
    when.tm_mon = month - 1;
    when.tm_mday = day;
    when.tm_hour = hour;
    when.tm_min = minute;
    when.tm_sec = second;
    // Negative lets mktime work out whether daylight saving time applies.
    when.tm_isdst = -1;
    std::tm local{};
    if (at == raw.size()) {
        local = when;  // no zone: already local
        // Called for its effect on `local`, whose fields it normalises.
        std::mktime(&local);
    } else {
        int offset = 0;
        if (raw[at] == 'Z' && at + 1 == raw.size()) {
            offset = 0;
        } else if ((raw[at] == '+' || raw[at] == '-') && raw.size() == at + 6 && raw[at + 3] == ':') {
            int offsetHours = 0;
            int offsetMinutes = 0;
            if (!readDigits(raw, at + 1, 2, &offsetHours) || !readDigits(raw, at + 4, 2, &offsetMinutes)) {
                return "";
            }
            // Seconds ahead of UTC: "+02:00" gives 7200, "-05:30" gives -19800.
            offset = (offsetHours * 60 + offsetMinutes) * 60 * (raw[at] == '-' ? -1 : 1);
        } else {
            return "";
        }
        // timegm reads the fields as UTC, so the offset is subtracted: 12:40 at +02:00 is 10:40
        // UTC.
        const std::time_t instant = timegm(&when) - offset;
        if (localtime_r(&instant, &local) == nullptr) {
            return "";
        }
    }
    std::snprintf(text, sizeof text, "%d %s %04d, %02d:%02d", local.tm_mday, monthNames[local.tm_mon],
                  local.tm_year + 1900, local.tm_hour, local.tm_min);
    return text;
}

std::string localTimeText(std::int64_t secondsSinceEpoch) {
    const std::time_t moment = static_cast<std::time_t>(secondsSinceEpoch);
    std::tm local{};
    // localtime_r fills the caller's own struct, so threads do not share a result; it fails when
    // the year does not fit.
    if (localtime_r(&moment, &local) == nullptr) {
        return "";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%d %s %04d, %02d:%02d", local.tm_mday, monthNames[local.tm_mon],
                  local.tm_year + 1900, local.tm_hour, local.tm_min);
    return text;
}
