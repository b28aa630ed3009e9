/*
 * Encodes a Canvas as PNG, JPEG, GIF, BMP or TGA without an image library; encodeImage picks the
 * encoder from the file extension. Each encoder reads the size and pixels and appends header and
 * data to a string that it returns. PNG filters rows, compresses them with deflateFixed and wraps
 * them in chunks, while JPEG transforms 8 x 8 blocks and sends them through JpegBits. The other
 * three store pixels or palette codes directly. The only state kept between calls is two constant
 * tables, each built on first use.
 */
#include "ImageEncoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace demo {
namespace {

// Writes the low 16 bits, lowest byte first, and drops the rest. 0x0102 becomes 02 01.
void put16le(std::string& out, uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
void put32le(std::string& out, uint32_t v) {
    put16le(out, v & 0xFFFF);
    put16le(out, v >> 16);
}
void put16be(std::string& out, uint32_t v) {
    out += static_cast<char>((v >> 8) & 0xFF);
    out += static_cast<char>(v & 0xFF);
}
void put32be(std::string& out, uint32_t v) {
    put16be(out, v >> 16);
    put16be(out, v & 0xFFFF);
}

// --- PNG --------------------------------------------------------------------

uint32_t crc32(const std::string& data, uint32_t crc = 0) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    // Inverted here and again on return, so 0 starts a new checksum and passing an earlier result
    // continues it over more data.
    crc = ~crc;
    for (unsigned char ch : data) crc = table[(crc ^ ch) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// Fills each byte from its lowest bit up, as deflate requires. Plain numbers go in lowest bit
// first but Huffman codes highest bit first, hence the two public methods; mixing them up gives a
// stream that cannot be decoded.
class BitWriter {
public:
    void bits(uint32_t value, int count) {  // least significant bit first
        for (int i = 0; i < count; ++i) bit((value >> i) & 1);
    }
    void huffman(uint32_t code, int length) {  // most significant bit first
        for (int i = length - 1; i >= 0; --i) bit((code >> i) & 1);
    }
    // Writes out a partly filled byte with zeros in its unused high bits. It does not reset the
    // state, so it is to be called once, last.
    std::string finish() {
        if (used) out += static_cast<char>(current);
        return out;
    }

private:
    void bit(uint32_t b) {
        current |= b << used;
        if (++used == 8) {
            out += static_cast<char>(current);
            current = 0;
            used = 0;
        }
    }
    std::string out;
    uint32_t current = 0;
    int used = 0;
};

// The code ranges are fixed by deflate, so no table has to be sent. Symbol 65 becomes 0x71 in 8
// bits, and 256, the end of the block, becomes seven zero bits.
void fixedLiteral(BitWriter& w, int symbol) {
    if (symbol < 144)
        w.huffman(0x30 + symbol, 8);
    else if (symbol < 256)
        w.huffman(0x190 + symbol - 144, 9);
    else if (symbol < 280)
        w.huffman(symbol - 256, 7);
    else
        w.huffman(0xC0 + symbol - 280, 8);
}

// Finds the largest base not above the length and sends the difference as extra bits. Length 20
// gives base 19 at index 12, so symbol 269 and then 1 in 2 bits. The length must be 3 to 258;
// below 3 the search would run off the front of the table.
void fixedLength(BitWriter& w, int length) {
    static const int base[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                               31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static const int extra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    int i = 28;
    while (base[i] > length) --i;
    fixedLiteral(w, 257 + i);
    w.bits(static_cast<uint32_t>(length - base[i]), extra[i]);
}

// One fixed-Huffman block; repeats of the previous byte become distance-1
// matches, which after PNG's Sub filter covers the flat areas of our images.
std::string deflateFixed(const std::string& data) {
    BitWriter w;
    w.bits(1, 1);  // final block
    w.bits(1, 2);  // fixed Huffman codes
    size_t i = 0;
    while (i < data.size()) {
        // Counts the bytes from i on that equal the byte before i, up to deflate's limit of 258.
        // Five equal bytes at the start become one literal and a match of length 4, as a match may
        // reach into its own output.
        size_t run = 0;
        if (i > 0) {
            while (run < 258 && i + run < data.size() && data[i + run] == data[i - 1]) ++run;
        }
        // Deflate has no match shorter than 3, so shorter runs go out as literals.
        if (run >= 3) {
            fixedLength(w, static_cast<int>(run));
            w.huffman(0, 5);  // distance code 0: distance 1
            i += run;
        } else {
            fixedLiteral(w, static_cast<unsigned char>(data[i]));
            ++i;
        }
    }
    fixedLiteral(w, 256);
    return w.finish();
}

// The length counts the data alone, while the checksum covers the type and the data. The type must
// have four characters.
void pngChunk(std::string& out, const char* type, const std::string& data) {
    put32be(out, static_cast<uint32_t>(data.size()));
    std::string typed = std::string(type, 4) + data;
    out += typed;
    put32be(out, crc32(typed));
}

// --- JPEG -------------------------------------------------------------------

class JpegBits {
public:
    // Holds a reference to the caller's string, so the scan lands right after the headers already
    // there.
    explicit JpegBits(std::string& out) : out(out) {}
    // Highest bit first, the reverse of BitWriter's order for numbers.
    void put(uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            current = (current << 1) | ((value >> i) & 1);
            if (++used == 8) flushByte();
        }
    }
    void finish() {
        while (used) put(1, 1);  // pad with one bits
    }

private:
    void flushByte() {
        out += static_cast<char>(current);
        // A bare 0xFF in the scan would be read as the start of a marker; the zero after it marks
        // it as data.
        if (current == 0xFF) out += '\0';  // byte stuffing
        current = 0;
        used = 0;
    }
    std::string& out;
    uint32_t current = 0;
    int used = 0;
};

// Our own Huffman tables: every DC category a 4-bit code, every AC symbol an
// 8-bit code. Larger files than the usual tables, but simple and valid.
std::vector<uint8_t> acSymbols() {
    // The high half of a symbol is the number of zeros skipped, the low half the bit size of the
    // next value. 0x00 ends a block and 0xF0 stands for sixteen zeros. With these two there are
    // 162 symbols, and a symbol's position in the list is its code.
    std::vector<uint8_t> s = {0x00, 0xF0};
    for (int run = 0; run < 16; ++run) {
        for (int size = 1; size <= 10; ++size) s.push_back(static_cast<uint8_t>(run << 4 | size));
    }
    return s;
}

// The number of bits in the absolute value: 0 gives 0, 1 gives 1 and -5 gives 3.
int category(int v) {
    v = std::abs(v);
    int n = 0;
    while (v) {
        ++n;
        v >>= 1;
    }
    return n;
}

// Negative values are shifted so that their top bit is 0, which is how a decoder tells the sign.
// -5 in 3 bits becomes 2 (010), while 5 stays 101.
uint32_t magnitudeBits(int v, int size) {
    return v >= 0 ? static_cast<uint32_t>(v) : static_cast<uint32_t>(v + (1 << size) - 1);
}

void marker(std::string& out, uint8_t m) {
    out += static_cast<char>(0xFF);
    out += static_cast<char>(m);
}

}  // namespace

std::string encodePng(const Canvas& canvas) {
    const int w = canvas.width(), h = canvas.height();
    const auto& rgb = canvas.rgb();
    std::string raw;
    raw.reserve(static_cast<size_t>(h) * (w * 3 + 1));
    for (int y = 0; y < h; ++y) {
        raw += '\1';  // Sub filter
        const uint8_t* row = rgb.data() + static_cast<size_t>(y) * w * 3;
        // Stores the difference, modulo 256, from the same channel of the pixel to the left; the
        // first pixel has no neighbour and is kept as it is. A row of one colour turns into three
        // bytes and then zeros, which deflateFixed shortens well.
        for (int i = 0; i < w * 3; ++i) raw += static_cast<char>(row[i] - (i >= 3 ? row[i - 3] : 0));
    }
    // The Adler-32 checksum that ends a zlib stream. It covers the filtered rows before
    // compression, not the compressed bytes.
    uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    std::string zlib = "\x78\x01";
    zlib += deflateFixed(raw);
    put32be(zlib, (b << 16) | a);

    std::string out = "\x89PNG\r\n\x1a\n";
    std::string ihdr;
    put32be(ihdr, static_cast<uint32_t>(w));
    put32be(ihdr, static_cast<uint32_t>(h));
    // The explicit length keeps the zero bytes, at which a plain literal would end.
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
    pngChunk(out, "IHDR", ihdr);
    pngChunk(out, "IDAT", zlib);
    pngChunk(out, "IEND", "");
    return out;
}

std::string encodeJpeg(const Canvas& canvas) {
    const int w = canvas.width(), h = canvas.height();
    int zigzag[64];  // zig-zag position -> natural (row-major) index
    {
        // Walks the diagonals on which row plus column equals s, downwards for odd s and upwards
        // for even. The order begins 0, 1, 8, 16, 9, 2.
        int i = 0;
        for (int s = 0; s < 15; ++s) {
            const int low = std::max(0, s - 7), high = std::min(s, 7);
            for (int k = 0; k <= high - low; ++k) {
                const int row = (s % 2 == 1) ? low + k : high - k;
                zigzag[i++] = row * 8 + (s - row);
            }
        }
    }
    int quant[64];  // natural order, row-major
    for (int u = 0; u < 8; ++u) {
        // Steps grow from 3 at the lowest frequency to 31 at the highest, so fine detail is
        // rounded more coarsely.
        for (int v = 0; v < 8; ++v) quant[u * 8 + v] = 3 + 2 * (u + v);
    }
    const std::vector<uint8_t> ac = acSymbols();
    int acCode[256] = {0};
    // Turns the symbol list round, giving the code for a symbol. It must follow the order in which
    // the table is written below, since decoders number the codes in that order.
    for (size_t i = 0; i < ac.size(); ++i) acCode[ac[i]] = static_cast<int>(i);

    std::string out;
    marker(out, 0xD8);
    marker(out, 0xE0);
    // Segment lengths include their own two bytes but not the marker: 2 + 14 here, 2 + 1 + 64 for
    // a quantisation table.
    put16be(out, 16);
    out += std::string("JFIF\0\x01\x01\x00\x00\x01\x00\x01\x00\x00", 14);
    for (int table = 0; table < 2; ++table) {
        marker(out, 0xDB);
        put16be(out, 67);
        out += static_cast<char>(table);
        for (int i = 0; i < 64; ++i) out += static_cast<char>(quant[zigzag[i]]);
    }
    marker(out, 0xC0);
    put16be(out, 17);
    out += '\x08';
    put16be(out, static_cast<uint32_t>(h));
    put16be(out, static_cast<uint32_t>(w));
    out += '\x03';
    for (int c = 0; c < 3; ++c) {
        out += static_cast<char>(c + 1);
        // One by one sampling for each component, so colour is kept at full resolution and the
        // scan holds one block per component in turn.
        out += '\x11';
        out += static_cast<char>(c == 0 ? 0 : 1);
    }
    for (int table = 0; table < 2; ++table) {
        // DC table `table`: 12 categories of 4 bits.
        marker(out, 0xC4);
        put16be(out, 2 + 1 + 16 + 12);
        out += static_cast<char>(table);
        // Twelve codes of one length are numbered 0 to 11, so a DC category is its own code and
        // the scan can write it directly in 4 bits.
        for (int len = 1; len <= 16; ++len) out += static_cast<char>(len == 4 ? 12 : 0);
        for (int s = 0; s < 12; ++s) out += static_cast<char>(s);
        // AC table `table`: every symbol 8 bits.
        marker(out, 0xC4);
        put16be(out, static_cast<uint32_t>(2 + 1 + 16 + ac.size()));
        out += static_cast<char>(0x10 | table);
        for (int len = 1; len <= 16; ++len) out += static_cast<char>(len == 8 ? ac.size() : 0);
        for (uint8_t s : ac) out += static_cast<char>(s);
    }
    marker(out, 0xDA);
    put16be(out, 12);
    out += '\x03';
    for (int c = 0; c < 3; ++c) {
        out += static_cast<char>(c + 1);
        out += static_cast<char>(c == 0 ? 0x00 : 0x11);
    }
    out += std::string("\x00\x3F\x00", 3);

    static const std::array<std::array<double, 8>, 8> cosines = [] {
        std::array<std::array<double, 8>, 8> t{};
        for (int x = 0; x < 8; ++x) {
            for (int u = 0; u < 8; ++u) t[x][u] = std::cos((2 * x + 1) * u * M_PI / 16.0);
        }
        return t;
    }();
    JpegBits bits(out);
    int previousDc[3] = {0, 0, 0};
    for (int by = 0; by < (h + 7) / 8; ++by) {
        for (int bx = 0; bx < (w + 7) / 8; ++bx) {
            double block[3][8][8];
            for (int y = 0; y < 8; ++y) {
                for (int x = 0; x < 8; ++x) {
                    // Blocks at the right and bottom edges repeat the last column or row. A width
                    // of 10 needs two blocks, and the second reads column 9 for its six missing
                    // ones.
                    const Rgb p = canvas.pixel(std::min(w - 1, bx * 8 + x), std::min(h - 1, by * 8 + y));
                    // Only brightness is shifted by 128; the two colour differences are already
                    // centred on zero.
                    block[0][y][x] = 0.299 * p.r + 0.587 * p.g + 0.114 * p.b - 128;
                    block[1][y][x] = -0.168736 * p.r - 0.331264 * p.g + 0.5 * p.b;
                    block[2][y][x] = 0.5 * p.r - 0.418688 * p.g - 0.081312 * p.b;
                }
            }
            for (int c = 0; c < 3; ++c) {
                // Separable DCT: rows first, then columns. Rows of one value
                // (most of a generated image) have only their first term.
                double rows[8][8];
                bool flatRows = true;
                for (int y = 0; y < 8; ++y) {
                    const double* in = block[c][y];
                    bool flat = true;
                    for (int x = 1; x < 8 && flat; ++x) flat = in[x] == in[0];
                    flatRows = flatRows && flat;
                    for (int v = 0; v < 8; ++v) {
                        double sum = 0;
                        if (flat) {
                            // For frequency 0 each cosine is 1, so the sum is eight times the
                            // value; for the others the cosines cancel out.
                            sum = v == 0 ? 8 * in[0] : 0.0;
                        } else {
                            for (int x = 0; x < 8; ++x) sum += in[x] * cosines[x][v];
                        }
                        rows[y][v] = sum * (v == 0 ? M_SQRT1_2 : 1.0);
                    }
                }
                int coefficients[64] = {0};
                for (int u = 0; u < 8; ++u) {
                    // When all eight rows are flat, only the first column can be non-zero, and the
                    // rest keep their initial zeros.
                    for (int v = 0; v < (flatRows ? 1 : 8); ++v) {
                        double sum = 0;
                        for (int y = 0; y < 8; ++y) sum += rows[y][v] * cosines[y][u];
                        sum *= 0.25 * (u == 0 ? M_SQRT1_2 : 1.0);
                        coefficients[u * 8 + v] = static_cast<int>(std::lround(sum / quant[u * 8 + v]));
                    }
                }
                const int dc = coefficients[0];
                // DC values are sent as the change from the previous block of the same component.
                // With a step of 3 they stay within about 341 either way, so the change needs at
                // most 10 bits and fits the twelve categories.
                const int diff = dc - previousDc[c];
                previousDc[c] = dc;
                const int dcSize = category(diff);
                bits.put(static_cast<uint32_t>(dcSize), 4);
                if (dcSize) bits.put(magnitudeBits(diff, dcSize), dcSize);
                int run = 0;
                for (int i = 1; i < 64; ++i) {
                    // The limit keeps the size at 10 bits or less, the largest that acSymbols
                    // lists.
                    const int value = std::clamp(coefficients[zigzag[i]], -1023, 1023);
                    if (value == 0) {
                        ++run;
                        continue;
                    }
                    // A symbol can skip at most 15 zeros. A run of 20 sends 0xF0 once and leaves 4
                    // for the value's own symbol.
                    while (run > 15) {
                        bits.put(static_cast<uint32_t>(acCode[0xF0]), 8);
                        run -= 16;
                    }
                    const int size = category(value);
                    bits.put(static_cast<uint32_t>(acCode[run << 4 | size]), 8);
                    bits.put(magnitudeBits(value, size), size);
                    run = 0;
                }
                // Sent only when zeros are left at the end; a block whose last coefficient is
                // non-zero is complete without it.
                if (run) bits.put(static_cast<uint32_t>(acCode[0x00]), 8);
            }
        }
    }
    // Must come before the end marker, or the last few bits would be missing from the scan.
    bits.finish();
    marker(out, 0xD9);
    return out;
}

std::string encodeGif(const Canvas& canvas) {
    const int w = canvas.width(), h = canvas.height();
    std::string out = "GIF89a";
    put16le(out, static_cast<uint32_t>(w));
    put16le(out, static_cast<uint32_t>(h));
    out += static_cast<char>(0xF7);  // global colour table of 256 entries
    out += '\0';
    out += '\0';
    // A 6 x 7 x 6 colour cube; the four remaining entries are black.
    for (int i = 0; i < 256; ++i) {
        // Entry r * 42 + g * 6 + b holds that colour, with r and b from 0 to 5 and g from 0 to 6;
        // entry 251 is white. The pixel loop computes the same index, so both must change
        // together.
        if (i < 252) {
            out += static_cast<char>((i / 42) * 51);
            out += static_cast<char>(((i / 6) % 7) * 255 / 6);
            out += static_cast<char>((i % 6) * 51);
        } else {
            out += std::string(3, '\0');
        }
    }
    out += ',';
    put16le(out, 0);
    put16le(out, 0);
    put16le(out, static_cast<uint32_t>(w));
    put16le(out, static_cast<uint32_t>(h));
    out += '\0';
    out += '\x08';  // LZW minimum code size

    // Every pixel a literal 9-bit code, with a clear code often enough that
    // the decoder's table never grows past 9-bit codes.
    std::string data;
    uint32_t buffer = 0;
    int used = 0;
    auto code = [&](uint32_t c) {
        buffer |= c << used;
        used += 9;
        while (used >= 8) {
            data += static_cast<char>(buffer & 0xFF);
            buffer >>= 8;
            used -= 8;
        }
    };
    int sinceClear = 0;
    code(256);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // A decoder adds one entry per code after the first, starting at 258. After 250 codes
            // it has filled up to 506, still short of 512, where codes would widen to 10 bits.
            if (sinceClear == 250) {
                code(256);
                sinceClear = 0;
            }
            const Rgb p = canvas.pixel(x, y);
            // Rounds to the nearest level. Red 200 gives level 4, shown as 204, and green 200
            // gives level 5, shown as 212.
            const int r = (p.r + 25) / 51, g = (p.g * 6 + 127) / 255, b = (p.b + 25) / 51;
            code(static_cast<uint32_t>(r * 42 + g * 6 + b));
            ++sinceClear;
        }
    }
    code(257);  // end of information
    if (used) data += static_cast<char>(buffer & 0xFF);
    // GIF data comes in pieces of at most 255 bytes, each after its length: 600 bytes become 255,
    // 255 and 90. The zero after the loop ends the list.
    for (size_t i = 0; i < data.size(); i += 255) {
        const size_t n = std::min<size_t>(255, data.size() - i);
        out += static_cast<char>(n);
        out.append(data, i, n);
    }
    out += '\0';
    out += ';';
    return out;
}

std::string encodeBmp(const Canvas& canvas) {
    const int w = canvas.width(), h = canvas.height();
    // Rows are padded to a multiple of four bytes: width 5 needs 15 and takes 16.
    const uint32_t stride = (static_cast<uint32_t>(w) * 3 + 3) & ~3u;
    const uint32_t imageSize = stride * static_cast<uint32_t>(h);
    std::string out = "BM";
    // Pixel data starts at 54, after a 14-byte file header and a 40-byte info header.
    put32le(out, 54 + imageSize);
    put32le(out, 0);
    put32le(out, 54);
    put32le(out, 40);
    put32le(out, static_cast<uint32_t>(w));
    put32le(out, static_cast<uint32_t>(h));  // positive: bottom row first
    put16le(out, 1);
    put16le(out, 24);
    put32le(out, 0);
    put32le(out, imageSize);
    put32le(out, 2835);
    put32le(out, 2835);
    put32le(out, 0);
    put32le(out, 0);
    for (int y = h - 1; y >= 0; --y) {
        std::string row;
        for (int x = 0; x < w; ++x) {
            const Rgb p = canvas.pixel(x, y);
            row += static_cast<char>(p.b);
            row += static_cast<char>(p.g);
            row += static_cast<char>(p.r);
        }
        row.resize(stride, '\0');
        out += row;
    }
    return out;
}

std::string encodeTga(const Canvas& canvas) {
    const int w = canvas.width(), h = canvas.height();
    // Fields left at zero mean no image id, no colour map and an origin of 0, so pixels follow the
    // 18 bytes directly.
    std::string out(18, '\0');
    out[2] = 2;  // uncompressed true colour
    out[12] = static_cast<char>(w & 0xFF);
    out[13] = static_cast<char>(w >> 8);
    out[14] = static_cast<char>(h & 0xFF);
    out[15] = static_cast<char>(h >> 8);
    out[16] = 24;
    out[17] = 0x20;  // top row first
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const Rgb p = canvas.pixel(x, y);
            out += static_cast<char>(p.b);
            out += static_cast<char>(p.g);
            out += static_cast<char>(p.r);
        }
    }
    return out;
}

// Extensions are compared exactly, in lower case and without a dot. Any other gives an empty
// string, which callers must take as no image.
std::string encodeImage(const Canvas& canvas, const std::string& extension) {
    if (extension == "png") return encodePng(canvas);
    if (extension == "jpg" || extension == "jpeg") return encodeJpeg(canvas);
    if (extension == "gif") return encodeGif(canvas);
    if (extension == "bmp") return encodeBmp(canvas);
    if (extension == "tga") return encodeTga(canvas);
    return "";
}

// Accepts the same extensions as encodeImage, so a format added there needs its type here, or it
// falls back to the general binary type.
std::string imageContentType(const std::string& extension) {
    if (extension == "png") return "image/png";
    if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
    if (extension == "gif") return "image/gif";
    if (extension == "bmp") return "image/bmp";
    if (extension == "tga") return "image/x-tga";
    return "application/octet-stream";
}

}  // namespace demo
