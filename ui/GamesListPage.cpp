#include "ui/GamesListPage.h"

#include "api/GamesPage.h"
#include "platform/Platform.h"
#include "cache/ImageCache.h"
#include "network/HttpWorker.h"
#include "ui/GameOverviewPage.h"
#include "ui/PageResponse.h"
#include "ui/Router.h"

#include <imgui.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

namespace {

constexpr ImGuiWindowFlags pageWindowFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                             ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse;
constexpr float headerHeight = 60.0f;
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
const ImVec4 errorColour(1.0f, 0.0f, 0.0f, 1.0f);
const char* const typeItems[] = {"All", "game", "asset"};

}  // namespace

GamesListPage::GamesListPage(std::shared_ptr<network::HttpClient> httpClient,
                             std::shared_ptr<network::HttpWorker> httpWorker, std::shared_ptr<Router> router,
                             std::shared_ptr<cache::ImageCache> imageCache,
                             std::shared_ptr<network::DownloadManager> downloads)
    : httpClient(std::move(httpClient)),
      httpWorker(std::move(httpWorker)),
      router(std::move(router)),
      imageCache(std::move(imageCache)),
      downloads(std::move(downloads)),
      state(std::make_shared<State>()) {}

void GamesListPage::onEnter() {
    std::lock_guard<std::mutex> lock(state->stateMutex);
    state->pageInfo = PageInfo{};
    state->games.clear();
    state->searchText.clear();
    state->typeFilter.clear();
    state->currentPage = 1;
    state->loading = false;
    state->errorMessage.clear();
    state->needsFetch = true;
}

void GamesListPage::update(float /*deltaTime*/) {
    if (imageCache) {
        imageCache->update();
    }
    bool fetch = false;
    {
        std::lock_guard<std::mutex> lock(state->stateMutex);
        fetch = state->needsFetch && !state->loading;
    }
    if (fetch) {
        fetchGames();
    }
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

void GamesListPage::fetchGames() {
    network::HttpRequest request;
    std::string search;
    std::string type;
    int page = 1;
    unsigned serial = 0;
    {
        std::lock_guard<std::mutex> lock(state->stateMutex);
        state->loading = true;
        state->errorMessage.clear();
        state->needsFetch = false;
        serial = ++state->requestSerial;
        search = state->searchText;
        type = state->typeFilter;
        page = state->currentPage;
    }
    if (!httpWorker) {
        std::lock_guard<std::mutex> lock(state->stateMutex);
        state->errorMessage = "HTTP worker not available";
        state->loading = false;
        return;
    }
    request.path = "/api/v1/public/games";
    request.params["page"] = std::to_string(page);
    request.params["page_size"] = pageSize;
    if (!search.empty()) {
        request.params["search"] = search;
    }
    if (!type.empty()) {
        request.params["type"] = type;
    }
    std::weak_ptr<State> weakState = state;
    request.callback = [weakState, serial, search, type,
                        page](const api::ApiEnvelope<nlohmann::json>& response) {
        const std::shared_ptr<State> shared = weakState.lock();
        if (!shared) {
            return;  // the page is gone
        }
        std::lock_guard<std::mutex> lock(shared->stateMutex);
        if (serial != shared->requestSerial) {
            return;  // a newer request is on its way
        }
        shared->loading = false;
        if (search != shared->searchText || type != shared->typeFilter || page != shared->currentPage) {
            // Stale: the parameters changed meanwhile; ask for the current ones.
            shared->needsFetch = true;
            return;
        }
        shared->errorMessage = readPageResponse(
            response, response.data.is_object(),
            [&](const nlohmann::json& data) {
                api::GamesPage result = data.get<api::GamesPage>();
                shared->pageInfo = PageInfo{result.page, result.pageSize, result.total, result.totalPages};
                shared->games = std::move(result.games);
            },
            "Failed to fetch games");
    };
    const std::string refused = enqueuePageRequest(*httpWorker, request);
    if (!refused.empty()) {
        std::lock_guard<std::mutex> lock(state->stateMutex);
        state->errorMessage = refused;
        state->loading = false;
    }
}

void GamesListPage::render() {
    int width = 1280;
    int height = 800;
    if (router) {
        router->getWindowSize(&width, &height);
    }
    ImGui::SetNextWindowPos(ImVec2(0.0f, headerHeight));
    ImGui::SetNextWindowSize(ImVec2(static_cast<float>(width), static_cast<float>(height) - headerHeight));
    if (!ImGui::Begin("Games List", nullptr, pageWindowFlags)) {
        ImGui::End();
        return;
    }
    try {
        bool loading = false;
        std::string errorMessage;
        {
            std::lock_guard<std::mutex> lock(state->stateMutex);
            loading = state->loading;
            errorMessage = state->errorMessage;
        }
        renderFilterBar();
        ImGui::Separator();
        if (loading) {
            ImGui::Text("Loading games...");
        } else if (!errorMessage.empty()) {
            ImGui::TextColored(errorColour, "Error: %s", errorMessage.c_str());
            if (ImGui::Button("Retry")) {
                std::lock_guard<std::mutex> lock(state->stateMutex);
                state->needsFetch = true;
            }
        } else {
            {
                std::lock_guard<std::mutex> lock(state->stateMutex);
                frameGames = state->games;
            }
            if (frameGames.empty()) {
                ImGui::Text("No games found.");
            } else {
                const int columns = columnsFor(ImGui::GetContentRegionAvail().x);
                if (ImGui::BeginTable("GamesGrid", columns)) {
                    for (std::size_t i = 0; i < frameGames.size(); ++i) {
                        if (i % static_cast<std::size_t>(columns) == 0) {
                            ImGui::TableNextRow();
                        }
                        ImGui::TableNextColumn();
                        try {
                            renderGameCard(frameGames[i], static_cast<int>(i));
                        } catch (...) {
                            // One bad card does not hide the others.
                        }
                    }
                    ImGui::EndTable();
                }
            }
            std::lock_guard<std::mutex> lock(state->stateMutex);
            if (state->pageInfo.totalPages > 1) {
                ImGui::Separator();
                ImGui::Text("Page %d of %d", state->pageInfo.page, state->pageInfo.totalPages);
                if (ImGui::Button("Previous") && state->currentPage > 1) {
                    --state->currentPage;
                    state->needsFetch = true;
                }
                ImGui::SameLine();
                if (ImGui::Button("Next") && state->currentPage < state->pageInfo.totalPages) {
                    ++state->currentPage;
                    state->needsFetch = true;
                }
            }
        }
    } catch (const std::exception& e) {
        logError("GamesListPage::render: Exception rendering page content - %s", e.what());
        ImGui::Text("Error rendering page content: %s", e.what());
    } catch (...) {
        logError("GamesListPage::render: Unknown exception rendering page content");
        ImGui::Text("Unknown error rendering page");
    }
    ImGui::End();
}

void GamesListPage::renderFilterBar() {
    char buffer[searchBufferSize] = {};
    int typeIndex = 0;
    {
        std::lock_guard<std::mutex> lock(state->stateMutex);
        std::memcpy(buffer, state->searchText.data(),
                    std::min(state->searchText.size(), searchBufferSize - 1));
        if (state->typeFilter == "game") {
            typeIndex = 1;
        } else if (state->typeFilter == "asset") {
            typeIndex = 2;
        }
    }
    ImGui::Text("Search:");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(searchFieldWidth);
    if (ImGui::InputText("##Search", buffer, searchBufferSize, ImGuiInputTextFlags_EnterReturnsTrue)) {
        std::lock_guard<std::mutex> lock(state->stateMutex);
        state->searchText = buffer;
        state->currentPage = 1;
        state->needsFetch = true;
    }
    ImGui::SameLine();
    ImGui::Text("Type:");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(typeComboWidth);
    if (ImGui::Combo("##TypeFilter", &typeIndex, typeItems, 3, -1)) {
        std::lock_guard<std::mutex> lock(state->stateMutex);
        state->typeFilter = typeIndex == 0 ? "" : typeItems[typeIndex];
        state->currentPage = 1;
        state->needsFetch = true;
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
                                                        game.id, downloads));
    } catch (...) {
        // Opening a page never breaks this one.
    }
}
