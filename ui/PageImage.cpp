/*
 * Finds a picture's texture and size in the image cache and draws it scaled into a layout box. A
 * PageImage from lookUpImage goes through drawImageInBox, which paints the backdrop, gets the size
 * from fitImage and hands the centred rectangle to addImage. The two item functions reserve layout
 * space first and then draw over it. Nothing is kept here between calls, so callers look the image
 * up again to see it become ready.
 */
#include "ui/PageImage.h"

#include "cache/ImageCache.h"
#include "ui/Theme.h"

#include <imgui_internal.h>

#include <algorithm>

PageImage lookUpImage(cache::ImageCache* cache, const std::string& url) {
    PageImage image;
    if (cache == nullptr || url.empty()) {
        return image;
    }
    try {
        image.texture = cache->getTexture(url);
        // Without a size the texture stays set but zero width and height make ready() false, so
        // callers draw the backdrop alone.
        if (!cache->imageSize(url, &image.width, &image.height, &image.opaque, &image.tiles)) {
            image.width = 0;
            image.height = 0;
            image.tiles.count = 0;
        }
    } catch (...) {
        // Drops a texture already fetched too, so no half-filled result leaves here.
        image = PageImage{};  // a broken image is drawn as missing
    }
    return image;
}

ImVec2 fitImage(ImVec2 box, int width, int height, float maxScale) {
    if (width <= 0 || height <= 0 || box.x <= 0.0f || box.y <= 0.0f) {
        return ImVec2(0.0f, 0.0f);
    }
    const float w = static_cast<float>(width);
    const float h = static_cast<float>(height);
    // The tighter side decides: 400 x 200 in a 100 x 100 box gives min(0.25, 0.5), so 100 x 50. A
    // maxScale of 1 keeps small pictures from being enlarged.
    const float scale = std::min({box.x / w, box.y / h, maxScale});
    return ImVec2(w * scale, h * scale);
}

void addImage(ImDrawList* drawList, const PageImage& image, ImVec2 min, ImVec2 max, ImU32 tint,
              float rounding) {
    const int count = image.tiles.count;
    if (count <= 1 || image.height <= 0) {
        drawList->AddImageRounded(image.texture, min, max, ImVec2(0, 0), ImVec2(1, 1), tint, rounding);
        return;
    }
    // Screen pixels per image row: 1000 rows drawn 500 high give 0.5, so a band of 400 rows
    // starting at row 600 covers 300 to 500 below min.y.
    const float scale = (max.y - min.y) / static_cast<float>(image.height);
    for (int n = 0; n < count; ++n) {
        const cache::ImageTile& tile = image.tiles.tiles[static_cast<std::size_t>(n)];
        const float top = min.y + static_cast<float>(tile.firstRow) * scale;
        float bottom = min.y + static_cast<float>(tile.firstRow + tile.rows) * scale;
        float v = 1.0f;
        ImDrawFlags corners = ImDrawFlags_RoundCornersNone;
        if (n == 0) {
            corners = ImDrawFlags_RoundCornersTop;
        } else if (n == count - 1) {
            corners = ImDrawFlags_RoundCornersBottom;
        }
        if (n < count - 1) {
            // One pixel under the next band, which is drawn over it: the
            // rounded band's soft lower edge never shows between the two.
            v += 1.0f / std::max(1.0f, bottom - top);
            bottom += 1.0f;
        }
        const ImVec2 bandMin(min.x, top);
        const ImVec2 bandMax(max.x, bottom);
        if (rounding < 0.5f) {
            drawList->AddImage(tile.texture, bandMin, bandMax, ImVec2(0, 0), ImVec2(1, v), tint);
            continue;
        }
        // As AddImageRounded draws a rounded picture, soft edges and all, for
        // the middle bands too: their sides match the rounded ends'.
        drawList->PushTexture(tile.texture);
        const int firstVertex = drawList->VtxBuffer.Size;
        drawList->PathRect(bandMin, bandMax, rounding, corners);
        drawList->PathFillConvex(tint);
        // The final true clamps the coordinates, since the soft edge's vertices lie slightly
        // outside the band.
        ImGui::ShadeVertsLinearUV(drawList, firstVertex, drawList->VtxBuffer.Size, bandMin, bandMax,
                                  ImVec2(0, 0), ImVec2(1, v), true);
        drawList->PopTexture();
    }
}

void drawImageInBox(ImDrawList* drawList, ImVec2 min, ImVec2 box, const PageImage& image, float maxScale) {
    const ImVec2 max(min.x + box.x, min.y + box.y);
    drawList->AddRectFilled(min, max, themed::u32(Theme::active().colours().placeholder));
    if (!image.ready()) {
        return;
    }
    const ImVec2 size = fitImage(box, image.width, image.height, maxScale);
    const ImVec2 at(min.x + (box.x - size.x) * 0.5f, min.y + (box.y - size.y) * 0.5f);
    addImage(drawList, image, at, ImVec2(at.x + size.x, at.y + size.y));
}

void imageInBox(const PageImage& image, ImVec2 box, float maxScale) {
    // Read before Dummy, which moves the cursor past the box.
    const ImVec2 min = ImGui::GetCursorScreenPos();
    ImGui::Dummy(box);
    // A box scrolled out of view still takes its space but adds no drawing.
    if (ImGui::IsItemVisible()) {
        drawImageInBox(ImGui::GetWindowDrawList(), min, box, image, maxScale);
    }
}

bool imageButtonInBox(const char* id, const PageImage& image, ImVec2 box) {
    const ImVec2 padding = ImGui::GetStyle().FramePadding;
    const ImVec2 min = ImGui::GetCursorScreenPos();
    // Only a missing texture makes this a plain box, padded to the button's size so the layout
    // does not shift. With a placeholder texture it is already a working button.
    if (image.texture == 0) {
        imageInBox(image, ImVec2(box.x + padding.x * 2.0f, box.y + padding.y * 2.0f));
        return false;
    }
    // A button over the whole box keeps the hover frame and the keyboard
    // focus ring; the picture goes on top of its backdrop.
    ImGui::PushID(id);
    // Gives the padding around the picture the backdrop's tone while the button is idle.
    ImGui::PushStyleColor(ImGuiCol_Button, Theme::active().colours().placeholder);
    const bool pressed = ImGui::Button("##image", ImVec2(box.x + padding.x * 2.0f, box.y + padding.y * 2.0f));
    ImGui::PopStyleColor();
    ImGui::PopID();
    if (ImGui::IsItemVisible() && image.ready()) {
        // Inset by the padding, so the backdrop leaves the button's rim uncovered for the hover
        // colour.
        drawImageInBox(ImGui::GetWindowDrawList(), ImVec2(min.x + padding.x, min.y + padding.y), box, image);
    }
    return pressed;
}
