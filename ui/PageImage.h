// Pictures on the pages: an image keeps its aspect ratio inside the box the
// layout gives it, centred on the palette's placeholder tone, and a box whose
// image is not ready yet shows the same tone. Main thread, inside a frame.
#pragma once

#include "cache/ImageTiles.h"

#include <imgui.h>

#include <limits>
#include <string>

namespace cache {
class ImageCache;
}

// One image as the cache has it this frame.
struct PageImage {
    ImTextureID texture = 0;  // the image, or the cache's placeholder
    int width = 0;            // 0 until the image is ready
    int height = 0;
    bool opaque = false;      // every pixel of the image is
    cache::ImageTiles tiles;  // the textures holding it, once ready

    bool ready() const { return texture != 0 && width > 0 && height > 0; }
};

// Asks the cache for the image (queueing it on first use); never throws.
PageImage lookUpImage(cache::ImageCache* cache, const std::string& url);

// The size of a width x height picture fitted inside `box`, keeping its
// aspect ratio and scaled by at most `maxScale`; (0, 0) for an empty picture.
ImVec2 fitImage(ImVec2 box, int width, int height, float maxScale = std::numeric_limits<float>::max());

// Draws the ready image over [min, max] as AddImageRounded does (rounding on
// the outer corners), band by band for an image held in several textures.
void addImage(ImDrawList* drawList, const PageImage& image, ImVec2 min, ImVec2 max,
              ImU32 tint = IM_COL32_WHITE, float rounding = 0.0f);

// Draws the backdrop over [min, min + box] and, once the image is ready, the
// picture fitted and centred in it. Adds no item.
void drawImageInBox(ImDrawList* drawList, ImVec2 min, ImVec2 box, const PageImage& image,
                    float maxScale = std::numeric_limits<float>::max());

// Reserves `box` at the cursor and draws the image in it as drawImageInBox.
void imageInBox(const PageImage& image, ImVec2 box, float maxScale = std::numeric_limits<float>::max());

// An image button of the size `box` with the picture fitted inside; returns
// whether it was pressed.
bool imageButtonInBox(const char* id, const PageImage& image, ImVec2 box);
