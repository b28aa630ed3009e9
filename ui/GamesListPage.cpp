#include "ui/GamesListPage.h"

#include "api/GamesPage.h"
#include "cache/ImageCache.h"
#include "network/HttpWorker.h"
#include "network/WorkerPaths.h"
#include "platform/Platform.h"
#include "text/TextDraw.h"
#include "ui/GameOverviewPage.h"
#include "ui/PageFrame.h"
#include "ui/PageImage.h"
#include "ui/PageText.h"
#include "ui/Router.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

namespace {

// Entries asked for per request; a longer answer is cut to this many.
constexpr std::size_t pageSize = 20;
// Sizes at a content scale of 1; they grow with it.
constexpr float columnWidth = 220.0f;
constexpr float cardWidth = 200.0f;
constexpr float cardHeight = 280.0f;
constexpr float cardThumbnailSize = 180.0f;
constexpr float cardPadding = (cardWidth - cardThumbnailSize) * 0.5f;
constexpr float descriptionLines = 2.0f;
constexpr float tooltipWidth = 400.0f;
constexpr std::size_t searchBufferSize = 256;
// The default item width (two thirds of the window) would push the type
// filter off the right edge; in a narrow window the field gives way, down to
// its least width, before the filter moves to a line of its own.
constexpr float searchFieldWidth = 320.0f;
constexpr float searchFieldLeastWidth = 120.0f;
constexpr float typeComboWidth = 120.0f;
constexpr std::size_t cardDescriptionLimit = 100;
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
      fetch(reader()) {}

network::HttpRequest GamesListPage::requestFor(const ListData& data) {
    network::HttpRequest request;
    request.path = network::gamesPath();
    request.params["page"] = std::to_string(data.currentPage);
    request.params["page_size"] = std::to_string(pageSize);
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
        if (result.games.size() > pageSize) {
            result.games.resize(pageSize);  // the grid shows what it asked for
        }
        data.games = std::move(result.games);
    };
    reader.fallback = "Failed to fetch games";
    return reader;
}

void GamesListPage::onEnter() {
    // Coming back keeps the search, filter, page and scroll position, which
    // are the user's work, and refreshes that page behind the cards.
    if (entered) {
        fetch.refreshInBackground();
        refocusOpenedCard = openedCard >= 0;
        return;
    }
    entered = true;
    fetch.reset();
}

void GamesListPage::update(float /*deltaTime*/) {
    if (imageCache) {
        imageCache->update();
    }
    fetch.update(httpWorker.get());
}

std::string GamesListPage::getTitle() { return "Games"; }

int GamesListPage::columnsFor(float contentWidth, float scale) {
    return std::max(1, static_cast<int>(contentWidth / (columnWidth * scale)));
}

std::string GamesListPage::cutDescription(const std::string& description) {
    return cutText(description, cardDescriptionLimit);
}

void GamesListPage::render() {
    PageFrame frame("Games List", router.get(), &layout);
    if (!frame.visible()) {
        return;
    }
    try {
        if (fetch.refresh(view)) {
            descriptions.clear();
            for (const api::PublicAsset& game : view.data.games) {
                descriptions.push_back(game.description ? cutDescription(*game.description) : std::string());
            }
        }
        renderFilterBar();
        ImGui::Separator();
        if (frame.statusStrip(view.status, "Loading games...", fetch)) {
            return;
        }
        renderPaging("PagingTop", false);
        renderGrid();
        renderPaging("PagingBottom", true);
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
    const int columns = columnsFor(ImGui::GetContentRegionAvail().x, contentScale());
    if (!ImGui::BeginTable("GamesGrid", columns)) {
        return;
    }
    // Only the rows in view are drawn, so only their thumbnails are asked for.
    const int count = static_cast<int>(games.size());
    ImGuiListClipper clipper;
    clipper.Begin((count + columns - 1) / columns);
    while (clipper.Step()) {
        for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
            ImGui::TableNextRow();
            for (int index = row * columns; index < std::min(count, (row + 1) * columns); ++index) {
                ImGui::TableNextColumn();
                try {
                    renderGameCard(games[static_cast<std::size_t>(index)], index);
                } catch (...) {
                    // One bad card does not hide the others.
                }
            }
        }
    }
    ImGui::EndTable();
    refocusOpenedCard = false;  // a card out of view leaves the focus as it is
}

void GamesListPage::renderPaging(const char* id, bool separated) {
    const PageInfo& info = view.data.pageInfo;
    if (info.totalPages <= 1) {
        return;
    }
    ImGui::PushID(id);
    if (separated) {
        ImGui::Separator();
    }
    ImGui::AlignTextToFramePadding();
    ImGui::Text("Page %d of %d", info.page, info.totalPages);
    ImGui::SameLine();
    // A button that turns disabled under the keyboard focus (Next on the
    // last page) would hold the focus where no key moves it: the focus goes
    // to the other button, which leads back.
    const bool previousDisabled = view.data.currentPage <= 1;
    const bool nextDisabled = view.data.currentPage >= info.totalPages;
    ImGui::BeginDisabled(previousDisabled);
    if (ImGui::Button("Previous")) {
        fetch.change([](ListData& data) {
            if (data.currentPage <= 1) {
                return false;
            }
            --data.currentPage;
            return true;
        });
    }
    const ImGuiID previousId = ImGui::GetItemID();
    const bool previousHeldFocus = previousDisabled && ImGui::IsItemFocused();
    ImGui::EndDisabled();
    ImGui::SameLine();
    ImGui::BeginDisabled(nextDisabled);
    if (ImGui::Button("Next")) {
        fetch.change([](ListData& data) {
            if (data.currentPage >= data.pageInfo.totalPages) {
                return false;
            }
            ++data.currentPage;
            return true;
        });
    }
    if (previousHeldFocus && !nextDisabled) {
        PageFrame::moveFocus(ImGui::GetItemID());
    } else if (nextDisabled && !previousDisabled && ImGui::IsItemFocused()) {
        PageFrame::moveFocus(previousId);
    }
    ImGui::EndDisabled();
    ImGui::PopID();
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
    const ImGuiStyle& style = ImGui::GetStyle();
    const float scale = contentScale();
    const float comboWidth = typeComboWidth * scale;
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Search:");
    ImGui::SameLine();
    const float room = ImGui::GetContentRegionAvail().x;
    const float typeWidth =
        style.ItemSpacing.x + ImGui::CalcTextSize("Type:").x + style.ItemSpacing.x + comboWidth;
    float searchWidth = std::min(searchFieldWidth * scale, room - typeWidth);
    const bool typeOnThisLine = searchWidth >= searchFieldLeastWidth * scale;
    if (!typeOnThisLine) {
        searchWidth = std::min(searchFieldWidth * scale, room);
    }
    ImGui::SetNextItemWidth(searchWidth);
    if (ImGui::InputText("##Search", buffer, searchBufferSize, ImGuiInputTextFlags_EnterReturnsTrue)) {
        fetch.change([&buffer](ListData& data) {
            data.searchText = buffer;
            data.currentPage = 1;
            return true;
        });
    }
    layout.note("Search");
    if (typeOnThisLine) {
        ImGui::SameLine();
    }
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Type:");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(comboWidth);
    int chosen = -1;
    const bool open = ImGui::BeginCombo("##TypeFilter", typeItems[typeIndex]);
    layout.note("TypeFilter");
    if (open) {
        for (int item = 0; item < 3; ++item) {
            if (ImGui::Selectable(typeItems[item], item == typeIndex)) {
                chosen = item;
            }
            if (item == typeIndex && ImGui::IsWindowAppearing()) {
                ImGui::SetItemDefaultFocus();
            }
            const std::string name = std::string("type.") + typeItems[item];
            layout.note(name.c_str());
        }
        ImGui::EndCombo();
    }
    if (chosen >= 0 && chosen != typeIndex) {
        fetch.change([chosen](ListData& data) {
            data.typeFilter = chosen == 0 ? "" : typeItems[chosen];
            data.currentPage = 1;
            return true;
        });
    }
}

void GamesListPage::renderGameCard(const api::PublicAsset& game, int index) {
    ImGui::PushID(index);
    const float scale = contentScale();
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const ImVec2 max(min.x + cardWidth * scale, min.y + cardHeight * scale);
    // The card is one item: hover, focus and Enter come with it, and the
    // arrow keys move between cards.
    const bool pressed = ImGui::Selectable("##card", false, ImGuiSelectableFlags_None,
                                           ImVec2(cardWidth * scale, cardHeight * scale));
    layout.note("card", index);
    // Under the hover or keyboard highlight the grey of the type line would
    // hardly stand out from the highlight's blue.
    const bool highlighted = ImGui::IsItemHovered();
    if (refocusOpenedCard && index == openedCard) {
        // The window reappears: the card is its first focus, over the
        // window's own choice, and the kept scroll position stays.
        const float scrollY = ImGui::GetScrollY();
        ImGui::SetItemDefaultFocus();
        ImGui::SetScrollY(scrollY);
        PageFrame::moveFocus(ImGui::GetItemID());
        refocusOpenedCard = false;
    }
    const std::string& description = descriptions[static_cast<std::size_t>(index)];
    if (ImGui::BeginItemTooltip()) {
        text::TextOptions wrapped;
        wrapped.maxLines = 0;
        wrapped.wrap = true;
        wrapped.ellipsis = false;
        wrapped.shrink = true;
        text::textItem(game.name, tooltipWidth * scale, wrapped);
        if (game.description && !game.description->empty()) {
            text::textItem(*game.description, tooltipWidth * scale, wrapped);
        }
        ImGui::EndTooltip();
    }
    if (ImGui::IsItemVisible()) {
        ImDrawList* drawList = ImGui::GetWindowDrawList();
        drawList->AddRect(min, max, ImGui::GetColorU32(ImGuiCol_Border));
        const float padding = cardPadding * scale;
        const float thumbnailSide = cardThumbnailSize * scale;
        const ImVec2 thumbnailMin(min.x + padding, min.y + padding);
        const PageImage thumbnail =
            game.thumbnail ? lookUpImage(imageCache.get(), *game.thumbnail) : PageImage{};
        drawImageInBox(drawList, thumbnailMin, ImVec2(thumbnailSide, thumbnailSide), thumbnail);

        // Text stays inside the card: one line each for name and type, two
        // for the description, the whole of both in the tooltip.
        const float left = min.x + padding;
        const float right = max.x - padding;
        const float line = ImGui::GetTextLineHeight();
        const float spacing = ImGui::GetStyle().ItemSpacing.y;
        float y = thumbnailMin.y + thumbnailSide + spacing;
        text::drawText(drawList, game.name, 0.0f, ImGui::GetColorU32(ImGuiCol_Text),
                       ImRect(left, y, right, y + line));
        y += line + spacing;
        if (game.type) {
            text::drawText(drawList, *game.type, 0.0f,
                           ImGui::GetColorU32(highlighted ? ImGuiCol_Text : ImGuiCol_TextDisabled),
                           ImRect(left, y, right, y + line));
            y += line + spacing;
        }
        if (!description.empty()) {
            // Two lines, the second ending in "..." when there is more.
            const float bottom = std::min(y + line * descriptionLines, max.y);
            text::TextOptions twoLines;
            twoLines.maxLines = static_cast<int>(descriptionLines);
            twoLines.wrap = true;
            ImGui::PushClipRect(ImVec2(left, y), ImVec2(right, bottom), true);
            text::drawText(drawList, description, 0.0f, ImGui::GetColorU32(ImGuiCol_Text),
                           ImRect(left, y, right, bottom), twoLines);
            ImGui::PopClipRect();
        }
    }
    ImGui::PopID();
    if (pressed) {
        openedCard = index;
        openGame(game);
    }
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
