/*
 * Finds cut and wrap positions by running ICU's break iterators directly over UTF-8, so the
 * positions are byte offsets and need no conversion. Each function borrows the calling thread's
 * iterator, attaches it to the text, walks it and closes the UText. When ICU gives no iterator or
 * refuses the text, the lists fall back to one whole piece and the single look-up to the offset it
 * was given.
 */
#include "text/TextBreaks.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <memory>

namespace text {

namespace {

constexpr const char* ellipsis = "...";
// Has to equal the length of `ellipsis`, since cutAtCluster leaves exactly this much room.
constexpr std::size_t ellipsisBytes = 3;

struct BreakDeleter {
    void operator()(UBreakIterator* iterator) const { ubrk_close(iterator); }
};
using BreakPtr = std::unique_ptr<UBreakIterator, BreakDeleter>;

// One iterator of each kind per thread: opening one loads and clones the
// rules, which costs more than the breaking itself.
UBreakIterator* iteratorFor(UBreakIteratorType type) {
    thread_local BreakPtr character;
    thread_local BreakPtr line;
    // Every type but UBRK_CHARACTER shares the line slot, so a third kind would need a slot of its
    // own.
    BreakPtr& slot = type == UBRK_CHARACTER ? character : line;
    if (!slot) {
        UErrorCode status = U_ZERO_ERROR;
        slot.reset(ubrk_open(type, "", nullptr, 0, &status));
        // The slot stays empty after a failure, so callers must check for null, and the next call
        // tries to open it again.
        if (U_FAILURE(status)) {
            slot.reset();
        }
    }
    return slot.get();
}

// Points the iterator at `text` (which must outlive the use); false when
// ICU refuses it.
bool attach(UBreakIterator* iterator, UText* utext, std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    utext_openUTF8(utext, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status)) {
        return false;
    }
    ubrk_setUText(iterator, utext, &status);
    return U_SUCCESS(status);
}

}  // namespace

std::vector<std::size_t> clusterBoundaries(std::string_view text) {
    std::vector<std::size_t> boundaries{0};
    UBreakIterator* iterator = iteratorFor(UBRK_CHARACTER);
    UText utext = UTEXT_INITIALIZER;
    if (iterator != nullptr && !text.empty() && attach(iterator, &utext, text)) {
        // An "e" with a two-byte combining accent, then "x", gives 0, 3, 4.
        for (int32_t at = ubrk_next(iterator); at != UBRK_DONE; at = ubrk_next(iterator)) {
            boundaries.push_back(static_cast<std::size_t>(at));
        }
        utext_close(&utext);
    }
    // Closes the list when ICU was not used. Empty text keeps the single 0, which is both its
    // start and its end.
    if (boundaries.back() != text.size()) {
        boundaries.push_back(text.size());
    }
    return boundaries;
}

std::size_t clusterBoundaryBefore(std::string_view text, std::size_t offset) {
    // Also handles empty text, so `text[start]` below is within range.
    if (offset >= text.size()) {
        return text.size();
    }
    UBreakIterator* iterator = iteratorFor(UBRK_CHARACTER);
    UText utext = UTEXT_INITIALIZER;
    if (iterator == nullptr || !attach(iterator, &utext, text)) {
        return offset;
    }
    // An offset inside a UTF-8 sequence moves to that sequence's start
    // (ICU would take it for the start and skip back past it).
    std::size_t start = offset;
    // Three steps are enough because a UTF-8 sequence has at most four bytes. In a two-byte letter
    // at 0, offset 1 moves to 0.
    for (int steps = 0; steps < 3 && start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0u) == 0x80u;
         ++steps) {
        --start;
    }
    if (start < offset && (static_cast<unsigned char>(text[start]) & 0xC0u) != 0xC0u) {
        start = offset;  // no lead byte within reach: not UTF-8, cut by bytes
    }
    const auto at = static_cast<int32_t>(start);
    if (ubrk_isBoundary(iterator, at)) {
        utext_close(&utext);
        return start;
    }
    // ubrk_preceding looks strictly before `at`, which is why `at` itself is tested first.
    const int32_t before = ubrk_preceding(iterator, at);
    utext_close(&utext);
    return before == UBRK_DONE ? 0 : static_cast<std::size_t>(before);
}

std::vector<std::size_t> lineBreaks(std::string_view text, std::vector<bool>* mandatory) {
    std::vector<std::size_t> breaks;
    if (mandatory != nullptr) {
        mandatory->clear();
    }
    UBreakIterator* iterator = iteratorFor(UBRK_LINE);
    UText utext = UTEXT_INITIALIZER;
    if (iterator != nullptr && !text.empty() && attach(iterator, &utext, text)) {
        ubrk_first(iterator);
        for (int32_t at = ubrk_next(iterator); at != UBRK_DONE; at = ubrk_next(iterator)) {
            breaks.push_back(static_cast<std::size_t>(at));
            if (mandatory != nullptr) {
                const int32_t status = ubrk_getRuleStatus(iterator);
                // Pushed together with the offset so that the indexes match: "a b\nc" breaks at 2,
                // 4 and 5, and the one at 4 is mandatory.
                mandatory->push_back(status >= UBRK_LINE_HARD && status < UBRK_LINE_HARD_LIMIT);
            }
        }
        utext_close(&utext);
    }
    // The result is never empty: empty text gives the single offset 0.
    if (breaks.empty() || breaks.back() != text.size()) {
        breaks.push_back(text.size());
        if (mandatory != nullptr) {
            mandatory->push_back(false);
        }
    }
    return breaks;
}

std::string cutAtCluster(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) {
        return std::string(text);
    }
    // A limit of 10 cuts at or before byte 7, leaving room for the dots. A limit of 3 or less
    // leaves the dots alone.
    const std::size_t cut = limit > ellipsisBytes ? limit - ellipsisBytes : 0;
    std::string result(text.substr(0, clusterBoundaryBefore(text, cut)));
    result += ellipsis;
    return result;
}

}  // namespace text
