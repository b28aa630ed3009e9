/*
 * Answers questions about drawn output by reading Dear ImGui's internal draw lists directly. Each
 * query looks a window up by name, takes its draw list and scans the vertices, or the indexed
 * triangles command by command. A window that is absent or inactive gives an empty result rather
 * than an error. Nothing is kept between calls, so an answer holds for the frame whose lists are
 * in place at that moment.
 */
#include "support/DrawListProbe.h"

#include <imgui_internal.h>

#include <algorithm>

namespace {

ImDrawList* drawListOf(const std::string& name) {
    ImGuiWindow* window = ImGui::FindWindowByName(name.c_str());
    // ImGui keeps window objects after they stop being submitted, so a found window may still hold
    // the list of an older frame.
    if (window == nullptr || !window->Active) {
        return nullptr;
    }
    return window->DrawList;
}

// Starts from the first point instead of a zero rectangle, which would wrongly pull the origin
// into the bounds. Points (3, 8) and then (5, 2) give min (3, 2) and max (5, 8).
void grow(std::optional<DrawnRect>& rect, ImVec2 point) {
    if (!rect) {
        rect = DrawnRect{point, point};
        return;
    }
    rect->min = ImVec2(std::min(rect->min.x, point.x), std::min(rect->min.y, point.y));
    rect->max = ImVec2(std::max(rect->max.x, point.x), std::max(rect->max.y, point.y));
}

}  // namespace

std::optional<DrawnRect> boundsOfColour(const std::string& window, ImU32 colour, float minY, float maxY) {
    std::optional<DrawnRect> bounds;
    ImDrawList* list = drawListOf(window);
    if (list == nullptr) {
        return bounds;
    }
    for (const ImDrawVert& vertex : list->VtxBuffer) {
        // The comparison covers the whole packed value, alpha included, so the same hue at another
        // opacity does not count. Clip rectangles are not considered.
        if (vertex.col == colour && vertex.pos.y >= minY && vertex.pos.y <= maxY) {
            grow(bounds, vertex.pos);
        }
    }
    return bounds;
}

int trianglesOfColourAt(const std::string& window, ImU32 colour, ImVec2 point) {
    ImDrawList* list = drawListOf(window);
    if (list == nullptr) {
        return 0;
    }
    // Cross product whose sign tells on which side of the line a-b the point p lies; zero means on
    // the line.
    const auto side = [](ImVec2 a, ImVec2 b, ImVec2 p) {
        return (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
    };
    int covering = 0;
    for (const ImDrawCmd& command : list->CmdBuffer) {
        // A callback command carries no triangles to test.
        if (command.UserCallback != nullptr) {
            continue;
        }
        for (unsigned int i = 0; i + 3 <= command.ElemCount; i += 3) {
            const ImDrawVert* v[3];
            bool ofColour = true;
            for (unsigned int k = 0; k < 3; ++k) {
                // Indices are relative to the command's own vertex offset, so both offsets are
                // needed to reach the right vertex.
                v[k] = &list->VtxBuffer[command.VtxOffset + list->IdxBuffer[command.IdxOffset + i + k]];
                ofColour = ofColour && v[k]->col == colour;
            }
            if (!ofColour) {
                continue;
            }
            const float d0 = side(v[0]->pos, v[1]->pos, point);
            const float d1 = side(v[1]->pos, v[2]->pos, point);
            const float d2 = side(v[2]->pos, v[0]->pos, point);
            const bool negative = d0 < 0 || d1 < 0 || d2 < 0;
            const bool positive = d0 > 0 || d1 > 0 || d2 > 0;
            // The point is outside only when the signs mix, so either winding works and an edge
            // point counts for both triangles sharing it. For (0,0), (4,0), (0,4) the point (1,1)
            // gives 4, 8, 4 and is covered, while (5,1) gives 4, -8 and is not.
            covering += negative && positive ? 0 : 1;
        }
    }
    return covering;
}

std::vector<DrawnImage> imagesIn(const std::string& window) {
    std::vector<DrawnImage> images;
    ImDrawList* list = drawListOf(window);
    if (list == nullptr) {
        return images;
    }
    for (const ImDrawCmd& command : list->CmdBuffer) {
        if (command.UserCallback != nullptr) {
            continue;
        }
        // An image is one quad: six indices over four vertices, the first at
        // texture coordinate (0, 0) and the third at (1, 1).
        for (unsigned int i = 0; i + 6 <= command.ElemCount; i += 6) {
            const ImDrawIdx first = list->IdxBuffer[command.IdxOffset + i];
            const ImDrawVert& topLeft = list->VtxBuffer[command.VtxOffset + first];
            if (topLeft.uv.x != 0.0f || topLeft.uv.y != 0.0f) {
                continue;
            }
            // The corners are stored in order around the quad, so the vertex two after the first
            // is the opposite corner.
            const ImDrawVert& bottomRight = list->VtxBuffer[command.VtxOffset + first + 2];
            if (bottomRight.uv.x != 1.0f || bottomRight.uv.y != 1.0f) {
                continue;
            }
            images.push_back(DrawnImage{command.GetTexID(), DrawnRect{topLeft.pos, bottomRight.pos}});
        }
    }
    return images;
}
