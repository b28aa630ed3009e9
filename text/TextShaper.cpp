/*
 * Turns UTF-8 text into positioned glyphs. layout() cleans the text with sanitize(), splits it
 * into paragraphs, shapes each one whole to learn its widths, chooses the cuts from those widths,
 * then has emit() shape each chosen line again on its own. All shaping goes through shape(), which
 * picks a face per cluster, sends simple lines straight to HarfBuzz and the others through raqm,
 * and appends exactly one LayoutLine even when it fails. Three kinds of offset meet here and must
 * not be mixed: bytes of the source, bytes of the cleaned text or line, and code point indexes.
 */
#include "text/TextShaper.h"

#include "text/FontLibrary.h"
#include "text/TextBreaks.h"

#include <fribidi.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb.h>
#include <raqm.h>

#include <algorithm>
#include <memory>

namespace text {

namespace {

constexpr std::string_view ellipsisText = "...";

struct RaqmDeleter {
    void operator()(raqm_t* layout) const { raqm_destroy(layout); }
};
struct BufferDeleter {
    void operator()(hb_buffer_t* buffer) const { hb_buffer_destroy(buffer); }
};

// The script of a line raqm would lay out as one left-to-right run of one
// script: letters of one script written left to right (none of Han, kana or
// hangul, whose language raqm is given), with common signs and marks, and
// nothing that sets a direction; HB_SCRIPT_INVALID for any other line.
hb_script_t oneRunScript(const std::vector<std::uint32_t>& codePoints) {
    hb_unicode_funcs_t* unicode = hb_unicode_funcs_get_default();
    // A line of digits and punctuation alone, such as "12:30", ends with this value. That is not
    // HB_SCRIPT_INVALID, so it too is shaped without raqm.
    hb_script_t found = HB_SCRIPT_COMMON;
    for (std::uint32_t c : codePoints) {
        // Direction marks, embeddings, overrides and isolates.
        if (c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
            (c >= 0x2066 && c <= 0x2069) || isCjk(static_cast<char32_t>(c))) {
            return HB_SCRIPT_INVALID;
        }
        const hb_script_t script = hb_unicode_script(unicode, c);
        if (script == HB_SCRIPT_COMMON || script == HB_SCRIPT_INHERITED) {
            continue;
        }
        // The first real script is adopted and a different one later rejects the line: Latin
        // followed by Cyrillic would need two runs.
        if ((found != HB_SCRIPT_COMMON && script != found) ||
            hb_script_get_horizontal_direction(script) != HB_DIRECTION_LTR) {
            return HB_SCRIPT_INVALID;
        }
        found = script;
    }
    return found;
}

// Shapes one run as raqm does, with a font kept by the library: raqm makes
// a HarfBuzz font per text, which reads and checks the face's layout tables
// every time. False when HarfBuzz fails.
bool shapeOneRun(hb_font_t* font, FT_Face face, hb_script_t script,
                 const std::vector<std::uint32_t>& codePoints, std::vector<raqm_glyph_t>& out) {
    std::unique_ptr<hb_buffer_t, BufferDeleter> buffer(hb_buffer_create());
    // hb_buffer_create() returns an inert buffer rather than null when memory runs out, so a null
    // test would not catch the failure.
    if (!hb_buffer_allocation_successful(buffer.get())) {
        return false;
    }
    const int length = static_cast<int>(codePoints.size());
    // HarfBuzz numbers clusters by index in this array, so they are code point indexes, as raqm's
    // are for UTF-32 text. shape() maps both back to bytes with the same table.
    hb_buffer_add_utf32(buffer.get(), codePoints.data(), length, 0, length);
    hb_buffer_set_script(buffer.get(), script);
    hb_buffer_set_direction(buffer.get(), HB_DIRECTION_LTR);
    hb_buffer_set_language(buffer.get(), hb_language_get_default());
    // The buffer holds the whole line, so both its ends are marked as text edges for the shaper.
    hb_buffer_set_flags(buffer.get(),
                        static_cast<hb_buffer_flags_t>(HB_BUFFER_FLAG_BOT | HB_BUFFER_FLAG_EOT));
    hb_shape(font, buffer.get(), nullptr, 0);
    unsigned count = 0;
    const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer.get(), &count);
    const hb_glyph_position_t* position = hb_buffer_get_glyph_positions(buffer.get(), nullptr);
    if (info == nullptr || position == nullptr) {
        return false;
    }
    out.resize(count);
    for (unsigned i = 0; i < count; ++i) {
        out[i].index = info[i].codepoint;
        out[i].x_advance = position[i].x_advance;
        out[i].y_advance = position[i].y_advance;
        out[i].x_offset = position[i].x_offset;
        out[i].y_offset = position[i].y_offset;
        out[i].cluster = info[i].cluster;
        // Filled in so that shape() can find the library face by comparing pointers, whichever way
        // the glyphs were made.
        out[i].ftface = face;
    }
    return true;
}

// Decodes one UTF-8 sequence at `at`; U+FFFD and one byte for anything that
// is not a well-formed, shortest-form scalar value.
char32_t decodeAt(std::string_view text, std::size_t at, std::size_t* length) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // `at` must be less than text.size(); the lead byte is read unchecked.
    const unsigned char lead = byte(at);
    *length = 1;
    if (lead < 0x80) {
        return lead;
    }
    std::size_t count = 0;
    char32_t value = 0;
    char32_t least = 0;
    // The lead byte gives the number of continuation bytes and the top bits of the value. For C3
    // A9, count is 1 and value starts at 3; the loop then makes (3 << 6) | 0x29 = 0xE9.
    if ((lead & 0xE0) == 0xC0) {
        count = 1, value = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        count = 2, value = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        count = 3, value = lead & 0x07, least = 0x10000;
    } else {
        return 0xFFFD;
    }
    // at + count is the index of the sequence's last byte, so this catches a sequence cut off by
    // the end of the text.
    if (at + count >= text.size()) {
        return 0xFFFD;
    }
    for (std::size_t i = 1; i <= count; ++i) {
        // Length is still 1 here, so the caller goes on at the very next byte: C3 41 gives U+FFFD
        // and then "A".
        if ((byte(at + i) & 0xC0) != 0x80) {
            return 0xFFFD;
        }
        value = (value << 6) | (byte(at + i) & 0x3F);
    }
    // Rejects overlong forms, surrogates and values past Unicode's end. C0 AF decodes to 0x2F,
    // below the least value 0x80 of a two-byte form. The length grows only after this test.
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return 0xFFFD;
    }
    *length = count + 1;
    return value;
}

// Well-formed UTF-8 with C0/C1 controls as spaces; newlines kept when
// `keepNewlines` (CR LF and lone CR become LF), else spaces too. `source`
// receives, for each byte of the result and its end, the offset in `text`
// it came from.
std::string sanitize(std::string_view text, bool keepNewlines, std::vector<std::uint32_t>& source) {
    std::string out;
    out.reserve(text.size());
    source.clear();
    source.reserve(text.size() + 1);
    // The only way bytes enter `out`, which keeps `source` at one entry per byte. All bytes of a
    // character get the offset where that character starts.
    const auto put = [&](std::string_view bytes, std::size_t from) {
        out.append(bytes);
        source.insert(source.end(), bytes.size(), static_cast<std::uint32_t>(from));
    };
    for (std::size_t at = 0; at < text.size();) {
        std::size_t length = 0;
        const char32_t c = decodeAt(text, at, &length);
        if (c == '\r') {
            // CR LF is consumed as a pair so that it gives one break, not two: "a\r\nb" becomes
            // "a\nb" with source offsets 0, 1, 3 and the end 4.
            const bool pair = at + 1 < text.size() && text[at + 1] == '\n';
            put(keepNewlines ? "\n" : " ", at);
            at += pair ? 2 : 1;
            continue;
        }
        if (c == '\n' || c == 0x2028 || c == 0x2029) {
            put(keepNewlines ? "\n" : " ", at);
        } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
            put(" ", at);
        } else if (c == 0xFFFD && length == 1) {
            // Length 1 marks a malformed byte; a genuine U+FFFD in the input has length 3 and is
            // copied below. One bad byte becomes three, so the result can be longer than the
            // input.
            put("\xEF\xBF\xBD", at);
        } else {
            put(text.substr(at, length), at);
        }
        at += length;
    }
    // The entry for the end lets emit() look up a line that stops at the last byte.
    source.push_back(static_cast<std::uint32_t>(text.size()));
    return out;
}

// No-break and ideographic spaces count as well, so they are trimmed from line ends like plain
// ones. `length` is set even when the answer is false.
bool isSpaceAt(std::string_view text, std::size_t at, std::size_t* length) {
    const char32_t c = decodeAt(text, at, length);
    return c == ' ' || c == 0x3000 || c == 0x00A0 || c == '\t';
}

// `end` moved back over the spaces before it.
std::size_t trimEnd(std::string_view text, std::size_t start, std::size_t end) {
    while (end > start) {
        std::size_t back = end - 1;
        // Steps back over continuation bytes to the lead byte, since decodeAt() reads forwards
        // only.
        while (back > start && (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80) {
            --back;
        }
        std::size_t length = 0;
        // The character must end exactly at `end`; otherwise the bytes before it are not one whole
        // space. A stretch of nothing but spaces shrinks to `start`.
        if (!isSpaceAt(text, back, &length) || back + length != end) {
            break;
        }
        end = back;
    }
    return end;
}

// Advances of a shaped paragraph by source byte: what a stretch of it
// measures, and where a cut keeps every shaped cluster whole.
struct Measure {
    // Has one more entry than the line has bytes, so that `to` may be the line's end. Offsets are
    // in text order, so a width can be asked for in right-to-left text too.
    std::vector<float> before;  // before[i]: advance of bytes [0, i)
    std::vector<bool> clusterStart;

    float width(std::size_t from, std::size_t to) const { return before[to] - before[from]; }
};

}  // namespace

bool TextShaper::startsRightToLeft(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        std::size_t length = 0;
        const char32_t c = decodeAt(text, at, &length);
        const FriBidiCharType type = fribidi_get_bidi_type(static_cast<FriBidiChar>(c));
        // Digits, spaces and punctuation are not strong and are passed over: "12" followed by a
        // Hebrew word is right-to-left. Text without a strong character falls through to false.
        if (FRIBIDI_IS_STRONG(type) || FRIBIDI_IS_LETTER(type)) {
            return FRIBIDI_IS_RTL(type);
        }
        at += length;
    }
    return false;
}

namespace {

// Shapes `line` into `into` as one line; fills `measure` (sized to the
// line's bytes) when given.
void shape(FontLibrary& fonts, std::string_view line, int pixels, bool rtl, FontWeight weight,
           CjkLanguage language, TextLayout& into, Measure* measure) {
    LayoutLine placed;
    // `into` may already hold lines, so the glyph range starts at its present end.
    placed.firstGlyph = static_cast<std::uint32_t>(into.glyphs.size());
    placed.rtl = rtl;
    // Set up before the early returns: a line that can't be shaped then measures zero everywhere
    // and may be cut only at its end, which is a valid place for a cut.
    if (measure != nullptr) {
        measure->before.assign(line.size() + 1, 0.0f);
        measure->clusterStart.assign(line.size() + 1, false);
        measure->clusterStart[line.size()] = true;
    }
    if (line.empty() || !fonts.hasFaces()) {
        into.lines.push_back(placed);
        return;
    }
    // raqm is given UTF-32: with UTF-8 it maps every index it reports by
    // converting the text before it, which is quadratic in a long text.
    std::vector<std::uint32_t> codePoints;
    std::vector<std::uint32_t> byteOf;                       // code point index -> byte offset
    // The two tables are inverses at character starts. For a two-byte character followed by "a",
    // indexAt is 0, 0, 1, 2 and byteOf is 0, 2, 3; the last entries stand for the end.
    std::vector<std::uint32_t> indexAt(line.size() + 1, 0);  // byte offset -> code point index
    codePoints.reserve(line.size());
    byteOf.reserve(line.size() + 1);
    for (std::size_t at = 0; at < line.size();) {
        std::size_t length = 0;
        const char32_t c = decodeAt(line, at, &length);
        for (std::size_t k = 0; k < length; ++k) {
            indexAt[at + k] = static_cast<std::uint32_t>(codePoints.size());
        }
        byteOf.push_back(static_cast<std::uint32_t>(at));
        codePoints.push_back(static_cast<std::uint32_t>(c));
        at += length;
    }
    indexAt[line.size()] = static_cast<std::uint32_t>(codePoints.size());
    byteOf.push_back(static_cast<std::uint32_t>(line.size()));
    std::unique_ptr<raqm_t, RaqmDeleter> rq(raqm_create());
    if (!rq || !raqm_set_text(rq.get(), codePoints.data(), codePoints.size()) ||
        !raqm_set_par_direction(rq.get(), rtl ? RAQM_DIRECTION_RTL : RAQM_DIRECTION_LTR)) {
        into.lines.push_back(placed);
        return;
    }
    // A face per grapheme cluster, handed to raqm in runs of one face; CJK
    // clusters in runs of their language, so HarfBuzz takes its forms.
    const std::vector<std::size_t> boundaries = clusterBoundaries(line);
    // SIZE_MAX means that no run is open yet.
    std::size_t runFace = SIZE_MAX;
    std::size_t runStart = 0;
    std::vector<std::size_t> used;
    // Gives raqm the run [runStart, end) of runFace, turned from bytes into a first code point and
    // a count.
    const auto flush = [&](std::size_t end) {
        if (runFace != SIZE_MAX && end > runStart) {
            raqm_set_freetype_face_range(rq.get(), fonts.face(runFace)->face, indexAt[runStart],
                                         indexAt[end] - indexAt[runStart]);
        }
    };
    const char* const languageTag = bcp47Tag(language);
    std::size_t cjkStart = SIZE_MAX;
    const auto flushLanguage = [&](std::size_t end) {
        if (cjkStart != SIZE_MAX && end > cjkStart) {
            raqm_set_language(rq.get(), languageTag, indexAt[cjkStart], indexAt[end] - indexAt[cjkStart]);
        }
        // Closing the run here makes repeated calls harmless; the loop calls this for every
        // cluster that is not CJK.
        cjkStart = SIZE_MAX;
    };
    for (std::size_t i = 0; i + 1 < boundaries.size(); ++i) {
        const std::uint32_t first = indexAt[boundaries[i]];
        const std::uint32_t last = indexAt[boundaries[i + 1]];
        // The cluster's first code point decides for all of it. Without a CJK language no language
        // range is set, and faceFor() is asked without one.
        const bool cjk = language != CjkLanguage::None && isCjk(static_cast<char32_t>(codePoints[first]));
        if (cjk && cjkStart == SIZE_MAX) {
            cjkStart = boundaries[i];
        } else if (!cjk) {
            flushLanguage(boundaries[i]);
        }
        // The cluster is looked up as a unit, so a base letter and its combining marks get one
        // face.
        const std::size_t face = fonts.faceFor(reinterpret_cast<const char32_t*>(codePoints.data() + first),
                                               last - first, weight, cjk ? language : CjkLanguage::None);
        if (face != runFace) {
            // Must come before runFace and runStart change, because flush() reads both to describe
            // the run that ends here.
            flush(boundaries[i]);
            runFace = face;
            runStart = boundaries[i];
            if (std::find(used.begin(), used.end(), face) == used.end()) {
                used.push_back(face);
                // The library's faces are shared between calls that may use other sizes, so each
                // face used is set to this size once, before any shaping.
                fonts.setTextSize(face, pixels);
            }
        }
    }
    // The last runs are still open when the loop ends; without these calls the tail of the line
    // would have no face or language.
    flush(line.size());
    flushLanguage(line.size());
    // Most names, labels and ellipses: one face, one script, left to right.
    std::vector<raqm_glyph_t> runGlyphs;
    const hb_script_t runScript = !rtl && used.size() == 1 ? oneRunScript(codePoints) : HB_SCRIPT_INVALID;
    // A null font, or a failure in shapeOneRun(), falls back to raqm, which already has the text,
    // direction and faces.
    hb_font_t* const runFont = runScript != HB_SCRIPT_INVALID ? fonts.shapingFont(used.front()) : nullptr;
    std::size_t count = 0;
    const raqm_glyph_t* glyphs = nullptr;
    if (runFont != nullptr &&
        shapeOneRun(runFont, fonts.face(used.front())->face, runScript, codePoints, runGlyphs)) {
        glyphs = runGlyphs.data();
        count = runGlyphs.size();
    } else {
        // Has to be set before raqm_layout(), which measures the glyphs; unhinted advances are not
        // snapped to the pixel grid.
        raqm_set_freetype_load_flags(rq.get(), FT_LOAD_NO_HINTING);
        if (!raqm_layout(rq.get())) {
            into.lines.push_back(placed);
            return;
        }
        // This array belongs to `rq` and lives only as long as it does.
        glyphs = raqm_get_glyphs(rq.get(), &count);
    }
    const float em = fonts.emPixels(pixels);
    float pen = 0.0f;
    for (std::size_t i = 0; glyphs != nullptr && i < count; ++i) {
        const raqm_glyph_t& glyph = glyphs[i];
        std::size_t face = 0;
        // raqm names a glyph's face by FreeType pointer, while PlacedGlyph stores the library's
        // index, so the pointer is searched for among the few faces of this line.
        for (std::size_t candidate : used) {
            if (fonts.face(candidate)->face == glyph.ftface) {
                face = candidate;
                break;
            }
        }
        const LoadedFace* loaded = fonts.face(face);
        // Bitmap faces are shaped at their strike and drawn at the em.
        const float scale = loaded->bitmapOnly ? em / static_cast<float>(loaded->strikePixels) : 1.0f;
        PlacedGlyph out;
        out.id = glyph.index;
        out.face = static_cast<std::uint16_t>(face);
        out.x = pen + glyph.x_offset * scale / 64.0f;
        // HarfBuzz's y grows upwards and the layout's downwards, hence the sign.
        out.y = -glyph.y_offset * scale / 64.0f;
        const std::uint32_t clusterByte = glyph.cluster < byteOf.size() ? byteOf[glyph.cluster] : 0;
        out.cluster = clusterByte;
        into.glyphs.push_back(out);
        const float advance = glyph.x_advance * scale / 64.0f;
        // Glyphs come in visual order, so the pen moves from left to right even in right-to-left
        // text. Offsets shift a glyph without moving the pen.
        pen += advance;
        if (measure != nullptr && clusterByte < line.size()) {
            // Stored one entry later, so that the sum below makes before[i] the advance of the
            // bytes before i. A ligature of width w for "fi" gives 0, w, w, with cluster starts at
            // 0 and 2 only.
            measure->before[clusterByte + 1] += advance;
            measure->clusterStart[clusterByte] = true;
        }
    }
    if (measure != nullptr) {
        for (std::size_t i = 1; i < measure->before.size(); ++i) {
            measure->before[i] += measure->before[i - 1];
        }
    }
    placed.glyphCount = static_cast<std::uint32_t>(into.glyphs.size()) - placed.firstGlyph;
    // Counts every space in `line`; callers that want the width without trailing ones trim before
    // shaping.
    placed.width = pen;
    into.width = std::max(into.width, pen);
    into.lines.push_back(placed);
}

}  // namespace

void TextShaper::shapeLine(std::string_view line, int pixels, bool rtl, TextLayout& into, FontWeight weight) {
    // No cleaning, trimming or splitting at newlines happens here.
    shape(fonts, line, pixels, rtl, weight, cjkLanguageOf(line, localeLanguage), into, nullptr);
}

TextLayout TextShaper::layout(std::string_view source, const LayoutRequest& request) {
    TextLayout result;
    // The clamped size is also stored in the result, so drawing uses the size that was really
    // shaped.
    const int pixels = std::clamp(request.pixels, 1, 512);
    result.pixels = pixels;
    result.lineHeight = static_cast<float>(pixels);
    result.ascent = fonts.ascent(pixels);
    std::string text;
    std::vector<std::uint32_t> sourceOffset;
    // The limit counts source bytes, before cleaning can lengthen the text.
    if (source.size() > maxTextBytes) {
        text = sanitize(source.substr(0, clusterBoundaryBefore(source, maxTextBytes)), request.wrap,
                        sourceOffset);
        result.cut = true;
    } else {
        text = sanitize(source, request.wrap, sourceOffset);
    }
    const std::string_view all(text);
    const float maxWidth = request.maxWidth > 0.0f ? request.maxWidth : 0.0f;
    // Zero lines means no wish of the caller's, which leaves maxLayoutLines: 0 gives 512 and 3
    // stays 3.
    const std::size_t maxLines = std::min(
        request.maxLines > 0 ? static_cast<std::size_t>(request.maxLines) : SIZE_MAX, maxLayoutLines);

    // The ellipsis, measured once.
    float ellipsisWidth = 0.0f;
    if (request.ellipsis && maxWidth > 0.0f) {
        TextLayout dots;
        shape(fonts, ellipsisText, pixels, false, request.weight, CjkLanguage::None, dots, nullptr);
        ellipsisWidth = dots.width;
    }

    // Emits the bytes [from, to) of `paragraph` (at `offset` in the text) as
    // a line, with "..." after them when `dotted`.
    const auto emit = [&](std::string_view paragraph, std::size_t offset, std::size_t from, std::size_t to,
                          bool rtl, CjkLanguage language, bool dotted) {
        std::string_view body = paragraph.substr(from, to - from);
        if (dotted) {
            // The dots are shaped together with the text, so bidi ordering places them at the
            // line's reading end, the left one in a right-to-left paragraph.
            std::string withDots(body);
            withDots += ellipsisText;
            shape(fonts, withDots, pixels, rtl, request.weight, language, result, nullptr);
            result.cut = true;
        } else {
            shape(fonts, body, pixels, rtl, request.weight, language, result, nullptr);
        }
        // shape() has added a line whatever happened, so back() is this one. Its range leaves out
        // the dots and any trimmed spaces.
        LayoutLine& line = result.lines.back();
        line.textStart = sourceOffset[offset + from];
        line.textEnd = sourceOffset[offset + to];
    };
    // The longest start of [from, end) that fits beside an ellipsis, ending
    // where a grapheme cluster and a shaped cluster both begin.
    const auto fitBeforeEllipsis = [&](std::string_view paragraph, const Measure& measure,
                                       const std::vector<std::size_t>& clusters, std::size_t from,
                                       std::size_t end) {
        // If not even one cluster fits, this stays at `from` and the line is the ellipsis alone.
        std::size_t best = from;
        for (auto at = std::upper_bound(clusters.begin(), clusters.end(), from); at != clusters.end(); ++at) {
            const std::size_t boundary = *at;
            if (boundary > end) {
                break;
            }
            if (!measure.clusterStart[boundary]) {
                continue;
            }
            // Spaces before the dots are dropped. With a width of 100, dots of 12 and clusters of
            // 10, eight clusters fit (92) and nine do not (102).
            const std::size_t trimmed = trimEnd(paragraph, from, boundary);
            if (measure.width(from, trimmed) + ellipsisWidth > maxWidth) {
                break;
            }
            best = trimmed;
        }
        return best;
    };

    std::size_t offset = 0;
    bool lastRtl = false;
    bool consumed = false;  // every paragraph laid out
    // The <= lets a final newline open one more, empty paragraph, so "a\n" wraps to two lines.
    // Empty text likewise gives one line without glyphs.
    while (offset <= all.size() && result.lines.size() < maxLines) {
        const std::size_t newline = request.wrap ? all.find('\n', offset) : std::string_view::npos;
        const std::size_t paragraphEnd = newline == std::string_view::npos ? all.size() : newline;
        const std::string_view paragraph = all.substr(offset, paragraphEnd - offset);
        // A blank line takes the direction of the one before it, so it is aligned the same way.
        const bool rtl = paragraph.empty() ? lastRtl : startsRightToLeft(paragraph);
        lastRtl = rtl;
        const bool moreAfter = paragraphEnd < all.size();

        // Measure the paragraph shaped whole.
        TextLayout whole;
        Measure measure;
        // Han takes its language from the paragraph's kana or hangul.
        const CjkLanguage language = cjkLanguageOf(paragraph, localeLanguage);
        shape(fonts, paragraph, pixels, rtl, request.weight, language, whole, &measure);
        const bool bounded = maxWidth > 0.0f;
        std::vector<std::size_t> clusters;
        // Cluster boundaries serve only for cutting, so they are skipped when the paragraph fits
        // on an unwrapped line.
        if (bounded && (request.wrap || measure.width(0, paragraph.size()) > maxWidth)) {
            clusters = clusterBoundaries(paragraph);
        }

        bool paragraphDone = true;
        if (!request.wrap || !bounded) {
            const std::size_t end = trimEnd(paragraph, 0, paragraph.size());
            const bool lastAllowed = result.lines.size() + 1 >= maxLines;
            // Tested without trailing spaces, so spaces alone never bring an ellipsis.
            const bool tooWide = bounded && measure.width(0, end) > maxWidth;
            if (request.ellipsis && bounded && (tooWide || (lastAllowed && moreAfter))) {
                const std::size_t fit =
                    tooWide ? fitBeforeEllipsis(paragraph, measure, clusters, 0, end) : end;
                emit(paragraph, offset, 0, fit, rtl, language, true);
            } else {
                emit(paragraph, offset, 0, end, rtl, language, false);
            }
        } else {
            const std::vector<std::size_t> breaks = lineBreaks(paragraph);
            std::size_t start = 0;
            // Runs at least once, so that an empty paragraph still takes up a line.
            do {
                const bool lastAllowed = result.lines.size() + 1 >= maxLines;
                // The furthest break whose line fits.
                std::size_t next = start;
                for (auto at = std::upper_bound(breaks.begin(), breaks.end(), start); at != breaks.end();
                     ++at) {
                    const std::size_t candidate = *at;
                    // Spaces at a break may hang past the width. With characters 10 wide, a limit
                    // of 50 and breaks at 6 and 11, "hello " is measured as 50 and accepted, while
                    // "hello world" at 110 is not.
                    if (measure.width(start, trimEnd(paragraph, start, candidate)) > maxWidth) {
                        break;
                    }
                    next = candidate;
                }
                if (next == start) {
                    // A word longer than the line: cut it at the last cluster
                    // that fits, keeping at least one.
                    for (auto at = std::upper_bound(clusters.begin(), clusters.end(), start);
                         at != clusters.end(); ++at) {
                        const std::size_t boundary = *at;
                        if (!measure.clusterStart[boundary]) {
                            continue;
                        }
                        // The first cluster is taken even when it is too wide; otherwise `start`
                        // would not advance and the loop would not end. With a limit of 25 and
                        // clusters of 10, two are kept.
                        if (next != start && measure.width(start, boundary) > maxWidth) {
                            break;
                        }
                        next = boundary;
                    }
                }
                const bool rest = next < paragraph.size();
                if (lastAllowed && (rest || moreAfter) && request.ellipsis) {
                    // Fits from the whole rest of the paragraph, not from `next`, so the last line
                    // is filled up to the dots and may stop inside a word.
                    const std::size_t end = trimEnd(paragraph, start, paragraph.size());
                    const std::size_t fit = fitBeforeEllipsis(paragraph, measure, clusters, start, end);
                    emit(paragraph, offset, start, fit, rtl, language, true);
                    break;
                }
                emit(paragraph, offset, start, trimEnd(paragraph, start, next), rtl, language, false);
                // Goes on from the break, not from the trimmed end: "hello world" gives the ranges
                // [0, 5) and [6, 11), and the space belongs to neither line.
                start = next;
            } while (start < paragraph.size() && result.lines.size() < maxLines);
            paragraphDone = start >= paragraph.size();
        }
        // Only the last paragraph can set `consumed`. Leaving the outer loop because the lines ran
        // out keeps it false, which marks the layout as cut.
        if (!moreAfter) {
            consumed = paragraphDone;
            break;
        }
        offset = paragraphEnd + 1;
    }
    result.cut = result.cut || !consumed;
    return result;
}

}  // namespace text
