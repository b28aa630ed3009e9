// Looks into what the last GUI frame drew (after ImGui::Render), for tests
// that check shapes, colours and images rather than texts: the bounds of the
// vertices of one colour in one window, and the images (quads with texture
// coordinates (0, 0) to (1, 1)) with their texture and screen rectangle.
#pragma once

#include <imgui.h>

#include <optional>
#include <string>
#include <vector>

struct DrawnRect {
    ImVec2 min;
    ImVec2 max;
    ImVec2 size() const { return ImVec2(max.x - min.x, max.y - min.y); }
};

struct DrawnImage {
    ImTextureID texture = ImTextureID{};
    DrawnRect rect;
};

// The bounding box of every vertex of exactly this colour drawn in the window
// named `window` (only those with minY <= y <= maxY); nothing when there is none.
std::optional<DrawnRect> boundsOfColour(const std::string& window, ImU32 colour, float minY = -1e9f,
                                        float maxY = 1e9f);

// How many triangles drawn in the window wholly in this colour cover `point`
// (the pixels a fill of that colour paints there).
int trianglesOfColourAt(const std::string& window, ImU32 colour, ImVec2 point);

// Every image drawn in the window, in drawing order.
std::vector<DrawnImage> imagesIn(const std::string& window);
