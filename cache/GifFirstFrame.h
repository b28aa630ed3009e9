// Finding the first frame of a GIF file, the only one the cache decodes, and
// rewriting it as a file of its own. The decoder reads blocks its own way
// (it skips stray bytes between blocks, and reads one byte past an empty
// graphic control block), so it may take another frame than a walk of the
// blocks finds. Given only the rewritten file, it decodes exactly the frame
// whose size was checked. Free functions without state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cache {

// Where the first frame lies in the file. `found` is false for a file that is
// cut short or malformed before its first image descriptor.
struct GifFirstFrame {
    bool found = false;
    std::size_t screenEnd = 0;   // past the screen descriptor and global colours
    std::size_t descriptor = 0;  // the image separator
    std::size_t codeSize = 0;    // the minimum code size byte after any local colours
    std::size_t dataEnd = 0;     // past the data's empty block, or the file's end
    bool dataEnded = false;      // whether the empty block is there
    int transparent = -1;        // the colour index the frame's control block hides
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Walks the screen, the colours and any extension blocks up to the first image
// descriptor. Never throws.
GifFirstFrame findGifFirstFrame(std::string_view bytes);

// The screen, its colours, the frame's transparency, the frame and a trailer;
// empty when no frame was found.
std::string singleFrameGif(std::string_view bytes, const GifFirstFrame& frame);

}  // namespace cache
