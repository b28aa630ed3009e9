#include "ui/GamesListPage.h"

#include "api/GamesPage.h"
#include "cache/ImageCache.h"
#include "network/HttpWorker.h"
#include "network/WorkerPaths.h"
#include "platform/Platform.h"
#include "ui/GameOverviewPage.h"
#include "ui/PageFrame.h"
#include "ui/PageResponse.h"
#include "ui/Router.h"

#include <imgui.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

namespace {

constexpr const char* pageSize = "20";
constexpr float columnWidth = 220.0f;
constexpr float cardWidth = 200.0f;
constexpr float cardHeight = 280.0f;
constexpr float thumbnailSize = 180.0f;
constexpr std::size_t searchBufferSize = 256;
// The default item width (two thirds of the window) would push the type
// filter off the right edge.
constexpr float searchFieldWidth = 320.0f;
constexpr float typeComboWidth = 120.0f;
constexpr std::size_t descriptionLimit = 100;
constexpr std::size_t descriptionCut = 97;
const char* const typeItems[] = {"All", "game", "asset"};

}  // namespace

GamesListPage::GamesListPage(std::shared_ptr<network::HttpClient> httpClient,
                             std::shared_ptr<network::HttpWorker> httpWorker, std::shared_ptr<Router> router,
                             std::shared_ptr<cache::ImageCache> imageCache)
    : httpClient(std::move(httpClient)),
      httpWorker(std::move(httpWorker)),
      router(std::move(router)),
      imageCache(std::move(imageCache)),
      fetch(reader()) {}

network::HttpRequest GamesListPage::requestFor(const ListData& data) {
    network::HttpRequest request;
    request.path = network::gamesPath();
    request.params["page"] = std::to_string(data.currentPage);
    request.params["page_size"] = pageSize;
    if (!data.searchText.empty()) {
        request.params["search"] = data.searchText;
    }
    if (!data.typeFilter.empty()) {
        request.params["type"] = data.typeFilter;
    }
    return request;
}

PageFetch<GamesListPage::ListData>::Reader GamesListPage::reader() {
    PageFetch<ListData>::Reader reader;
    reader.request = &GamesListPage::requestFor;
    reader.expectedShape = &isJsonObject;
    reader.store = [](ListData& data, const nlohmann::json& json) {
        api::GamesPage result = json.get<api::GamesPage>();
        data.pageInfo = PageInfo{result.page, result.pageSize, result.total, result.totalPages};
        data.games = std::move(result.games);
    };
    reader.fallback = "Failed to fetch games";
    return reader;
}

void GamesListPage::onEnter() { fetch.reset(); }

void GamesListPage::update(float /*deltaTime*/) {
    if (imageCache) {
        imageCache->update();
    }
    fetch.update(httpWorker.get());
}

std::string GamesListPage::getTitle() { return "Games"; }

int GamesListPage::columnsFor(float contentWidth) {
    return std::max(1, static_cast<int>(contentWidth / columnWidth));
}

std::string GamesListPage::cutDescription(const std::string& description) {
    if (description.size() <= descriptionLimit) {
        return description;
    }
    return description.substr(0, descriptionCut) + "...";
}

void GamesListPage::render() {
    PageFrame frame("Games List", router.get());
    if (!frame.visible()) {
        return;
    }
    try {
        fetch.refresh(view);
        renderFilterBar();
        ImGui::Separator();
        if (frame.statusStrip(view.status, "Loading games...", fetch)) {
            return;
        }
        renderGrid();
        renderPaging();
    } catch (const std::exception& e) {
        logError("GamesListPage::render: Exception rendering page content - %s", e.what());
        ImGui::Text("Error rendering page content: %s", e.what());
    } catch (...) {
        logError("GamesListPage::render: Unknown exception rendering page content");
        ImGui::Text("Unknown error rendering page");
    }
}

void GamesListPage::renderGrid() {
    const std::vector<api::PublicAsset>& games = view.data.games;
    if (games.empty()) {
        ImGui::Text("No games found.");
        return;
    }
    const int columns = columnsFor(ImGui::GetContentRegionAvail().x);
    if (!ImGui::BeginTable("GamesGrid", columns)) {
        return;
    }
    for (std::size_t i = 0; i < games.size(); ++i) {
        if (i % static_cast<std::size_t>(columns) == 0) {
            ImGui::TableNextRow();
        }
        ImGui::TableNextColumn();
        try {
            renderGameCard(games[i], static_cast<int>(i));
        } catch (...) {
            // One bad card does not hide the others.
        }
    }
    ImGui::EndTable();
}

void GamesListPage::renderPaging() {
    const PageInfo& info = view.data.pageInfo;
    if (info.totalPages <= 1) {
        return;
    }
    ImGui::Separator();
    ImGui::Text("Page %d of %d", info.page, info.totalPages);
    if (ImGui::Button("Previous")) {
        fetch.change([](ListData& data) {
            if (data.currentPage <= 1) {
                return false;
            }
            --data.currentPage;
            return true;
        });
    }
    ImGui::SameLine();
    if (ImGui::Button("Next")) {
        fetch.change([](ListData& data) {
            if (data.currentPage >= data.pageInfo.totalPages) {
                return false;
            }
            ++data.currentPage;
            return true;
        });
    }
}

void GamesListPage::renderFilterBar() {
    char buffer[searchBufferSize] = {};
    const std::string& searchText = view.data.searchText;
    std::memcpy(buffer, searchText.data(), std::min(searchText.size(), searchBufferSize - 1));
    int typeIndex = 0;
    if (view.data.typeFilter == "game") {
        typeIndex = 1;
    } else if (view.data.typeFilter == "asset") {
        typeIndex = 2;
    }
    ImGui::Text("Search:");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(searchFieldWidth);
    if (ImGui::InputText("##Search", buffer, searchBufferSize, ImGuiInputTextFlags_EnterReturnsTrue)) {
        fetch.change([&buffer](ListData& data) {
            data.searchText = buffer;
            data.currentPage = 1;
            return true;
        });
    }
    ImGui::SameLine();
    ImGui::Text("Type:");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(typeComboWidth);
    if (ImGui::Combo("##TypeFilter", &typeIndex, typeItems, 3, -1)) {
        fetch.change([typeIndex](ListData& data) {
            data.typeFilter = typeIndex == 0 ? "" : typeItems[typeIndex];
            data.currentPage = 1;
            return true;
        });
    }
}

void GamesListPage::renderGameCard(const api::PublicAsset& game, int index) {
    ImGui::PushID(index);
    const std::string childId = "Card##" + std::to_string(index);
    ImGui::BeginChild(childId.c_str(), ImVec2(cardWidth, cardHeight), ImGuiChildFlags_Borders);
    try {
        ImTextureID texture = 0;
        if (game.thumbnail && !game.thumbnail->empty() && imageCache) {
            texture = imageCache->getTexture(*game.thumbnail);
        }
        if (texture != 0) {
            ImGui::Image(texture, ImVec2(thumbnailSize, thumbnailSize), ImVec2(0, 0), ImVec2(1, 1));
        } else {
            ImGui::Dummy(ImVec2(thumbnailSize, thumbnailSize));
        }
        ImGui::Spacing();
        ImGui::TextWrapped("%s", game.name.c_str());
        if (game.type) {
            ImGui::TextDisabled("%s", game.type->c_str());
        }
        if (game.description && !game.description->empty()) {
            ImGui::TextWrapped("%s", cutDescription(*game.description).c_str());
        }
        if (ImGui::IsMouseClicked(ImGuiMouseButton_Left) &&
            (ImGui::IsItemHovered() || ImGui::IsWindowHovered())) {
            openGame(game);
        }
    } catch (...) {
        ImGui::EndChild();
        ImGui::PopID();
        throw;
    }
    ImGui::EndChild();
    ImGui::PopID();
}

void GamesListPage::openGame(const api::PublicAsset& game) {
    if (!router || !httpClient || !httpWorker || !imageCache) {
        return;
    }
    try {
        const std::string& username = !game.username.empty() ? game.username : game.userId;
        router->push(std::make_unique<GameOverviewPage>(httpClient, httpWorker, router, imageCache, username,
                                                        game.id));
    } catch (...) {
        // Opening a page never breaks this one.
    }
}
