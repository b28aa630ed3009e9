/*
 * Locates the first image in a GIF's bytes and builds a GIF that holds just that image.
 * findGifFirstFrame walks the blocks without decoding pixels and records offsets; singleFrameGif
 * then copies the ranges they mark. The offsets refer to one particular byte string, so both calls
 * need the same bytes.
 */
#include "cache/GifFirstFrame.h"

namespace cache {

namespace {

constexpr std::size_t kGifScreenEnd = 13;  // signature, version and screen descriptor
constexpr unsigned kGifExtension = 0x21;
constexpr unsigned kGifImageSeparator = 0x2C;
constexpr unsigned kGifGraphicControl = 0xF9;
constexpr unsigned kGifColourTableFlag = 0x80;

// Comparing with the remaining length avoids an overflowing sum; the offset test comes first
// because the subtraction would wrap otherwise.
bool gifHas(std::string_view bytes, std::size_t offset, std::size_t count) {
    return offset <= bytes.size() && count <= bytes.size() - offset;
}

// Does no bounds check, so callers test with gifHas first. The cast keeps bytes above 0x7F from
// turning negative.
unsigned gifByte(std::string_view bytes, std::size_t offset) {
    return static_cast<unsigned char>(bytes[offset]);
}

// Low byte first: 0x40 0x01 is 320.
std::uint32_t gifU16(std::string_view bytes, std::size_t offset) {
    return gifByte(bytes, offset) | (gifByte(bytes, offset + 1) << 8);
}

// Three bytes per colour, with 2 to the power of the low three bits plus one colours: flags 0x80
// give 6 bytes, 0x87 give 768.
std::size_t gifColourTableBytes(unsigned flags) {
    return (flags & kGifColourTableFlag) ? (3u << ((flags & 0x07) + 1)) : 0;
}

struct GifSubBlocks {
    std::size_t end = 0;  // past the empty block, or the file's end
    bool ended = false;   // false when the file ends first
};

// Each block is a length byte and that many data bytes. For 02 AA BB 00 the position goes from 0
// to 3, then to 4 with `ended` true. A length that reaches past the file stops the loop, and the
// end is set to the file's size.
GifSubBlocks skipGifSubBlocks(std::string_view bytes, std::size_t pos) {
    while (gifHas(bytes, pos, 1)) {
        const std::size_t length = gifByte(bytes, pos);
        pos += 1 + length;
        if (length == 0) {
            return GifSubBlocks{pos, true};
        }
    }
    return GifSubBlocks{bytes.size(), false};
}

}  // namespace

GifFirstFrame findGifFirstFrame(std::string_view bytes) {
    GifFirstFrame frame;
    if (!gifHas(bytes, 0, kGifScreenEnd)) {
        return frame;
    }
    // May lie past the end in a cut-off file; the check at the top of the loop catches that.
    std::size_t pos = kGifScreenEnd + gifColourTableBytes(gifByte(bytes, 10));
    frame.screenEnd = pos;
    int transparent = -1;
    for (;;) {
        if (!gifHas(bytes, pos, 1)) {
            return frame;
        }
        const unsigned introducer = gifByte(bytes, pos);
        if (introducer == kGifExtension) {
            if (!gifHas(bytes, pos, 2)) {
                return frame;
            }
            // The last control block before the frame is the frame's.
            if (gifByte(bytes, pos + 1) == kGifGraphicControl && gifHas(bytes, pos + 2, 5) &&
                gifByte(bytes, pos + 2) >= 4) {
                // The index sits after the introducer, label, length, flags and two delay bytes. A
                // control block without the transparency bit resets an earlier value to -1.
                transparent =
                    (gifByte(bytes, pos + 3) & 0x01) ? static_cast<int>(gifByte(bytes, pos + 6)) : -1;
            }
            // The position always moves forward, so the loop ends even on damaged input.
            pos = skipGifSubBlocks(bytes, pos + 2).end;
            continue;
        }
        if (introducer != kGifImageSeparator || !gifHas(bytes, pos + 1, 9)) {
            return frame;  // the trailer before any frame, or stray bytes
        }
        // These fields are filled in before the frame is known to be usable; only `found`, set
        // last, says that they all hold.
        frame.descriptor = pos;
        frame.width = gifU16(bytes, pos + 5);
        frame.height = gifU16(bytes, pos + 7);
        frame.codeSize = pos + 10 + gifColourTableBytes(gifByte(bytes, pos + 9));
        if (!gifHas(bytes, frame.codeSize, 1)) {
            return frame;
        }
        const GifSubBlocks data = skipGifSubBlocks(bytes, frame.codeSize + 1);
        frame.dataEnd = data.end;
        frame.dataEnded = data.ended;
        frame.transparent = transparent;
        frame.found = true;
        return frame;
    }
}

std::string singleFrameGif(std::string_view bytes, const GifFirstFrame& frame) {
    std::string gif;
    // Guards the substr calls and the size sum below against offsets that do not fit these bytes.
    if (!frame.found || frame.dataEnd > bytes.size() || frame.descriptor >= frame.dataEnd ||
        frame.screenEnd > frame.descriptor) {
        return gif;
    }
    gif.reserve(frame.screenEnd + 8 + (frame.dataEnd - frame.descriptor) + 1);
    // Replaces the original signature and version, since graphic control blocks belong to version
    // 89a.
    gif.append("GIF89a");
    gif.append(bytes.substr(6, frame.screenEnd - 6));
    if (frame.transparent >= 0) {
        // Only the transparent colour is carried over; the delay and the other flags become zero.
        const char control[] = {
            '\x21', '\xF9', '\x04', '\x01', '\x00', '\x00', static_cast<char>(frame.transparent), '\x00'};
        gif.append(control, sizeof control);
    }
    gif.append(bytes.substr(frame.descriptor, frame.dataEnd - frame.descriptor));
    // A frame whose data was cut short still ends its last block.
    if (!frame.dataEnded) {
        gif.push_back('\0');
    }
    // The semicolon is the GIF trailer byte, 0x3B.
    gif.push_back(';');
    return gif;
}

}  // namespace cache
