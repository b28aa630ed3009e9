/*
 * Puts a thin font loader in front of a real drawing loader, so that a fallback font's file is
 * opened only when a glyph from it has to be drawn. prepare() stores the address of a Font in the
 * source's config, and sourceInit reads it back and hangs a SourceState on the source. Whether a
 * glyph exists is answered from the font's fontconfig coverage, without touching the file. The
 * first covered glyph that is loaded maps the file through ensureOpen, and from then on calls are
 * forwarded with the state's inner config. Only addresses are stored, so each Font must stay in
 * place for as long as its source lives.
 */
#include "app/LazyFontLoader.h"

#include "platform/Platform.h"

#include <fontconfig/fontconfig.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

// In a namespace of its own: the folder's sources are built as one unit.
namespace lazyfonts {
namespace {

// Room for the drawing loader's data in each baked size: FreeType's and the
// colour bitmap loader's need a few pointers.
constexpr std::size_t innerBakedCapacity = 256;
// Ahead of it, whether the drawing loader has set up that baked size.
struct BakedHeader {
    bool ready;
};
// A full alignment unit rather than sizeof(BakedHeader), so that the drawing loader's data behind
// it is as well aligned as the block itself.
constexpr std::size_t headerSize = alignof(std::max_align_t);
static_assert(sizeof(BakedHeader) <= headerSize);

// One source's state, in ImFontConfig::FontLoaderData: the font it stands
// for and, once a glyph has needed it, the mapped file and the source the
// drawing loader was set up with.
struct SourceState {
    const LazyFontLoader::Font* font = nullptr;
    // Set before the first attempt, so a file that fails is not opened and logged again for each
    // glyph.
    bool tried = false;
    bool open = false;
    void* mapping = nullptr;
    std::size_t mappingSize = 0;
    ImFontConfig inner;
};

// Reads the pointer back from the bytes prepare() stored. The size is the only check (8 bytes
// where pointers are 64 bits), so the data must come from prepare().
const LazyFontLoader::Font* fontOf(const ImFontConfig* src) {
    const LazyFontLoader::Font* font = nullptr;
    if (src->FontData != nullptr && src->FontDataSize == static_cast<int>(sizeof font)) {
        std::memcpy(&font, src->FontData, sizeof font);
    }
    return font;
}

void unmap(SourceState* state) {
    if (state->mapping != nullptr) {
        munmap(state->mapping, state->mappingSize);
        state->mapping = nullptr;
        state->mappingSize = 0;
    }
}

// Maps the file (read only when its pages are touched) and sets the drawing
// loader up on it; tried once per source.
bool ensureOpen(ImFontAtlas* atlas, const ImFontConfig* src, SourceState* state) {
    if (state->tried) {
        return state->open;
    }
    state->tried = true;
    const LazyFontLoader::Font& font = *state->font;
    const int fd = ::open(font.path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    // An empty file cannot be mapped, and a size above INT32_MAX would not fit the int
    // FontDataSize.
    if (fd < 0 || fstat(fd, &info) != 0 || info.st_size <= 0 || info.st_size > INT32_MAX) {
        if (fd >= 0) {
            close(fd);
        }
        logWarn("LazyFontLoader::open: Cannot read %s", font.path.c_str());
        return false;
    }
    void* mapping = mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    // The mapping stays valid without the descriptor.
    close(fd);
    if (mapping == MAP_FAILED) {
        logWarn("LazyFontLoader::open: Cannot map %s", font.path.c_str());
        return false;
    }
    state->mapping = mapping;
    state->mappingSize = static_cast<std::size_t>(info.st_size);
    // The copy comes first, to carry over the source's settings; the fields that differ are then
    // replaced. The atlas must not free mapped memory, and the copied FontLoaderData points to
    // this very state, which the drawing loader must not take for its own.
    state->inner = *src;
    state->inner.FontData = mapping;
    state->inner.FontDataSize = static_cast<int>(info.st_size);
    state->inner.FontDataOwnedByAtlas = false;
    state->inner.FontNo = static_cast<ImU32>(font.index);
    state->inner.FontLoader = font.loader;
    state->inner.FontLoaderFlags = font.loaderFlags;
    state->inner.FontLoaderData = nullptr;
    if (font.loader->FontSrcInit != nullptr && !font.loader->FontSrcInit(atlas, &state->inner)) {
        unmap(state);
        logWarn("LazyFontLoader::open: Cannot load %s", font.path.c_str());
        return false;
    }
    state->open = true;
    logInfo("LazyFontLoader::open: Fallback font %s", font.path.c_str());
    return true;
}

bool sourceInit(ImFontAtlas*, ImFontConfig* src) {
    const LazyFontLoader::Font* font = fontOf(src);
    // bakedInit hands the drawing loader a fixed 256 bytes, so a loader that asks for more, say
    // 300, is refused here.
    if (font == nullptr || font->loader == nullptr ||
        font->loader->FontBakedSrcLoaderDataSize > innerBakedCapacity) {
        return false;
    }
    auto* state = new (std::nothrow) SourceState;
    if (state == nullptr) {
        return false;
    }
    state->font = font;
    src->FontLoaderData = state;
    return true;
}

void sourceDestroy(ImFontAtlas* atlas, ImFontConfig* src) {
    auto* state = static_cast<SourceState*>(src->FontLoaderData);
    if (state == nullptr) {
        return;
    }
    // The drawing loader goes before the mapping, since it may still refer to the font's bytes.
    if (state->open && state->font->loader->FontSrcDestroy != nullptr) {
        state->font->loader->FontSrcDestroy(atlas, &state->inner);
    }
    unmap(state);
    delete state;
    src->FontLoaderData = nullptr;
}

// A font without coverage counts as having no glyphs, so its file is never opened.
bool sourceContainsGlyph(ImFontAtlas*, ImFontConfig* src, ImWchar codepoint) {
    const auto* state = static_cast<const SourceState*>(src->FontLoaderData);
    return state != nullptr && state->font->coverage &&
           FcCharSetHasChar(state->font->coverage.get(), static_cast<FcChar32>(codepoint));
}

// Succeeds even while the file is closed: ready stays false and bakedLoadGlyph does the setup
// later.
bool bakedInit(ImFontAtlas* atlas, ImFontConfig* src, ImFontBaked* baked, void* data) {
    auto* header = static_cast<BakedHeader*>(data);
    header->ready = false;
    auto* state = static_cast<SourceState*>(src->FontLoaderData);
    if (state != nullptr && state->open) {
        const ImFontLoader* inner = state->font->loader;
        header->ready =
            inner->FontBakedInit == nullptr ||
            inner->FontBakedInit(atlas, &state->inner, baked, static_cast<char*>(data) + headerSize);
    }
    return true;
}

void bakedDestroy(ImFontAtlas* atlas, ImFontConfig* src, ImFontBaked* baked, void* data) {
    auto* header = static_cast<BakedHeader*>(data);
    auto* state = static_cast<SourceState*>(src->FontLoaderData);
    if (header->ready && state != nullptr && state->open &&
        state->font->loader->FontBakedDestroy != nullptr) {
        state->font->loader->FontBakedDestroy(atlas, &state->inner, baked,
                                              static_cast<char*>(data) + headerSize);
    }
    header->ready = false;
}

bool bakedLoadGlyph(ImFontAtlas* atlas, ImFontConfig* src, ImFontBaked* baked, void* data, ImWchar codepoint,
                    ImFontGlyph* outGlyph, float* outAdvance) {
    if (!sourceContainsGlyph(atlas, src, codepoint)) {
        return false;
    }
    auto* state = static_cast<SourceState*>(src->FontLoaderData);
    if (!ensureOpen(atlas, src, state)) {
        return false;
    }
    auto* header = static_cast<BakedHeader*>(data);
    void* innerData = static_cast<char*>(data) + headerSize;
    const ImFontLoader* inner = state->font->loader;
    // A size baked before the file was opened is set up here. With sizes 16 and 24 both waiting, a
    // glyph at 16 readies only 16; 24 follows at its own first glyph. A failed setup is tried
    // again at the next glyph, unlike a failed open.
    if (!header->ready) {
        if (inner->FontBakedInit != nullptr &&
            !inner->FontBakedInit(atlas, &state->inner, baked, innerData)) {
            return false;
        }
        header->ready = true;
    }
    return inner->FontBakedLoadGlyph(atlas, &state->inner, baked, innerData, codepoint, outGlyph, outAdvance);
}

ImFontLoader makeLoader() {
    ImFontLoader loader;
    loader.Name = "Orbalune fallbacks opened when needed";
    loader.FontSrcInit = sourceInit;
    loader.FontSrcDestroy = sourceDestroy;
    loader.FontSrcContainsGlyph = sourceContainsGlyph;
    loader.FontBakedInit = bakedInit;
    loader.FontBakedDestroy = bakedDestroy;
    loader.FontBakedLoadGlyph = bakedLoadGlyph;
    loader.FontBakedSrcLoaderDataSize = headerSize + innerBakedCapacity;
    return loader;
}

}  // namespace
}  // namespace lazyfonts

const ImFontLoader* LazyFontLoader::get() {
    // One shared instance, whose address isOpen() compares to recognise sources of this loader.
    static const ImFontLoader loader = lazyfonts::makeLoader();
    return &loader;
}

void LazyFontLoader::prepare(ImFontConfig& config, const Font& font) {
    // The source's data is the address of its font; the atlas keeps a copy
    // of those bytes and frees it with the source.
    const Font* address = &font;
    config.FontData = IM_ALLOC(sizeof address);
    std::memcpy(config.FontData, &address, sizeof address);
    config.FontDataSize = static_cast<int>(sizeof address);
    config.FontDataOwnedByAtlas = true;
    config.FontNo = static_cast<ImU32>(font.index);
    config.FontLoader = get();
    // The name is the path's last part: "/fonts/A.ttf" gives "A.ttf", and a path without a slash
    // is used whole. snprintf cuts it to fit.
    const std::size_t slash = font.path.find_last_of('/');
    std::snprintf(config.Name, sizeof config.Name, "%s",
                  font.path.c_str() + (slash == std::string::npos ? 0 : slash + 1));
}

bool LazyFontLoader::isOpen(const ImFontConfig& source) {
    // Checked before the cast, as another loader's FontLoaderData has another type.
    if (source.FontLoader != get()) {
        return false;
    }
    const auto* state = static_cast<const lazyfonts::SourceState*>(source.FontLoaderData);
    return state != nullptr && state->open;
}
