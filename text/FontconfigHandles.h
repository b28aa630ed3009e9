// Owning handles for fontconfig's objects, for the code that looks fonts up
// (FontLibrary, and the GUI's system fonts in app/). Any thread: fontconfig's
// objects are not shared by these handles.
#pragma once

#include <fontconfig/fontconfig.h>

#include <memory>

namespace text {

struct FcConfigDeleter {
    void operator()(FcConfig* config) const { FcConfigDestroy(config); }
};
struct FcPatternDeleter {
    void operator()(FcPattern* pattern) const { FcPatternDestroy(pattern); }
};
struct FcFontSetDeleter {
    void operator()(FcFontSet* set) const { FcFontSetDestroy(set); }
};
struct FcCharSetDeleter {
    void operator()(FcCharSet* set) const { FcCharSetDestroy(set); }
};
using FcConfigPtr = std::unique_ptr<FcConfig, FcConfigDeleter>;
using FcPatternPtr = std::unique_ptr<FcPattern, FcPatternDeleter>;
using FcFontSetPtr = std::unique_ptr<FcFontSet, FcFontSetDeleter>;
using FcCharSetPtr = std::unique_ptr<FcCharSet, FcCharSetDeleter>;

}  // namespace text
