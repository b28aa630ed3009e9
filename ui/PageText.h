// Text helpers the pages share: cutting long texts for lists and showing the
// API's timestamps. Free functions without state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A text longer than `limit` bytes becomes its first `limit - 3` bytes, fewer
// when that would split a grapheme cluster (a character with its combining
// marks, an emoji sequence: the cut backs off to the cluster's start),
// followed by "...". Shorter texts come back whole.
std::string cutText(const std::string& text, std::size_t limit);

// An API timestamp ("2024-02-13T12:40:00Z", an offset such as "+02:00" in
// place of "Z", fractions of seconds allowed) in the local time zone as
// "13 Feb 2024, 12:40"; a bare date ("2024-02-13") as "13 Feb 2024"; a time
// without a zone is taken as local. "" for text of any other shape.
std::string readableDate(const std::string& raw);

// A moment (seconds since the epoch) in the local time zone, in the form
// readableDate gives ("13 Feb 2024, 12:40").
std::string localTimeText(std::int64_t secondsSinceEpoch);
