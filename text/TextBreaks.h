// Where UTF-8 text may be cut and wrapped: grapheme cluster boundaries and
// line-break opportunities by the Unicode rules (ICU). Free functions; any
// thread (each thread keeps its own break iterators).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace text {

// The byte offsets of the grapheme cluster boundaries of `text`, 0 and
// text.size() included. Invalid UTF-8 counts byte by byte.
std::vector<std::size_t> clusterBoundaries(std::string_view text);

// The last cluster boundary at or before `offset` (0 when none).
std::size_t clusterBoundaryBefore(std::string_view text, std::size_t offset);

// The byte offsets where a line may start after a break, in order,
// text.size() last (0 is not included). A mandatory break (a newline) is
// marked in `mandatory` at the same index when it is given.
std::vector<std::size_t> lineBreaks(std::string_view text, std::vector<bool>* mandatory = nullptr);

// A text longer than `limit` bytes becomes its first `limit - 3` bytes, fewer
// to end on a grapheme cluster boundary (a letter keeps its marks, an emoji
// sequence stays whole or goes), followed by "...". Shorter texts come back
// whole.
std::string cutAtCluster(std::string_view text, std::size_t limit);

}  // namespace text
