#include "ui/LibraryPage.h"

#include "cache/ImageCache.h"
#include "library/Library.h"
#include "network/HttpWorker.h"
#include "text/TextDraw.h"
#include "ui/GameOverviewPage.h"
#include "ui/LibraryActions.h"
#include "ui/PageFrame.h"
#include "ui/PageImage.h"

#include <imgui.h>

namespace {

// The thumbnail's side at a content scale of 1.
constexpr float thumbnailSide = 64.0f;

}  // namespace

LibraryPage::LibraryPage(std::shared_ptr<library::Library> library, std::shared_ptr<Router> router,
                         std::shared_ptr<cache::ImageCache> imageCache,
                         std::shared_ptr<network::HttpWorker> httpWorker)
    : library(std::move(library)),
      router(std::move(router)),
      imageCache(std::move(imageCache)),
      httpWorker(std::move(httpWorker)) {}

void LibraryPage::onEnter() {
    if (!library || !httpWorker) {
        return;
    }
    for (const library::LibraryItem& item : library->items()) {
        if (item.missing) {
            continue;
        }
        std::unique_ptr<LatestBuild>& entry = latest[item.key()];
        if (!entry) {
            entry = std::make_unique<LatestBuild>(GameOverviewPage::reader(item.owner, item.game));
            continue;
        }
        entry->fetch.refresh(entry->view);
        if (entry->view.status.loading) {
            entry->toAsk = false;  // the last showing's answer is on its way
        } else {
            entry->fetch.refetch();
            entry->toAsk = true;
        }
    }
}

void LibraryPage::update(float) {
    if (imageCache) {
        try {
            imageCache->update();
        } catch (...) {
            // A failed image shows its placeholder; the list stays.
        }
    }
    for (auto& [key, entry] : latest) {
        if (entry->toAsk) {
            // Once per showing: a service that cannot be reached is asked
            // again when the page is shown again, not on a timer.
            entry->toAsk = false;
            entry->fetch.update(httpWorker.get());
        }
        entry->fetch.refresh(entry->view);
    }
}

const LibraryPage::LatestBuild* LibraryPage::answered(const std::string& key) const {
    const auto found = latest.find(key);
    if (found == latest.end() || found->second->view.data.newestBuild.buildId.empty()) {
        return nullptr;
    }
    return found->second.get();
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
        LibraryGame game{item.owner, item.game, item.name.empty() ? item.game : item.name, item.thumbnail,
                         item.asset};
        // With the service's newest build the row offers its update (and
        // the library keeps it for the next run).
        if (const LatestBuild* known = item.missing ? nullptr : answered(item.key())) {
            game.latest = &known->view.data.newestBuild;
            game.files = &known->view.data.files;
        }
        games.push_back(std::move(game));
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
