#include "ui/LibraryPage.h"

#include "cache/ImageCache.h"
#include "library/Library.h"
#include "text/TextDraw.h"
#include "ui/LibraryActions.h"
#include "ui/PageFrame.h"
#include "ui/PageImage.h"

#include <imgui.h>

namespace {

// The thumbnail's side at a content scale of 1.
constexpr float thumbnailSide = 64.0f;

}  // namespace

LibraryPage::LibraryPage(std::shared_ptr<library::Library> library, std::shared_ptr<Router> router,
                         std::shared_ptr<cache::ImageCache> imageCache)
    : library(std::move(library)), router(std::move(router)), imageCache(std::move(imageCache)) {}

void LibraryPage::update(float) {
    if (imageCache) {
        try {
            imageCache->update();
        } catch (...) {
            // A failed image shows its placeholder; the list stays.
        }
    }
}

void LibraryPage::render() {
    PageFrame frame("Library", router.get());
    if (!frame.visible()) {
        return;
    }
    layout.begin();
    frame.backButton();
    ImGui::SameLine();
    ImGui::TextUnformatted("Library");
    ImGui::Separator();
    if (!library) {
        ImGui::TextDisabled("The library is not available");
        return;
    }
    const std::vector<library::LibraryItem>& items = library->items();
    if (items.empty()) {
        ImGui::TextDisabled("Nothing installed yet. Install a game from its page.");
        return;
    }
    const float side = thumbnailSide * contentScale();
    // A copy of the keys: an action may change the list under the loop.
    std::vector<LibraryGame> games;
    games.reserve(items.size());
    for (const library::LibraryItem& item : items) {
        games.push_back(
            {item.owner, item.game, item.name.empty() ? item.game : item.name, item.thumbnail, item.asset});
    }
    int index = 0;
    for (const LibraryGame& game : games) {
        ImGui::PushID((game.owner + "/" + game.game).c_str());
        imageInBox(lookUpImage(imageCache.get(), game.thumbnail), ImVec2(side, side));
        ImGui::SameLine();
        ImGui::BeginGroup();
        text::textUnformatted(game.name);
        libraryActions(*library, game, &layout, index++);
        ImGui::EndGroup();
        ImGui::Separator();
        ImGui::PopID();
    }
    layout.publish();
}
