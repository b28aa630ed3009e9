#include "ui/GamesListPage.h"

#include "api/GamesPage.h"
#include "cache/CatalogueCache.h"
#include "cache/ImageCache.h"
#include "network/HttpWorker.h"
#include "network/WorkerPaths.h"
#include "platform/FrameWaker.h"
#include "platform/Platform.h"
#include "text/TextDraw.h"
#include "ui/GameOverviewPage.h"
#include "ui/PageFrame.h"
#include "ui/PageImage.h"
#include "ui/PageText.h"
#include "ui/Router.h"
#include "ui/Theme.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <utility>

namespace {

float thumbnailRounding() { return radius::card * contentScale() * 0.75f; }

// Entries asked for per request; a longer answer is cut to this many.
constexpr std::size_t pageSize = 20;
// The grid's measures come from the theme (at a content scale of 1): cards
// at least this wide, this far apart, as many as fit, stretched to fill.
constexpr float cardMinWidth = measure::cardMinWidth;
constexpr float gutter = space::lg;
constexpr float cardPadding = space::md;
constexpr float descriptionLines = 2.0f;
constexpr float tooltipWidth = measure::tooltipWidth;
constexpr std::size_t searchBufferSize = 256;
// The default item width (two thirds of the window) would push the type
// filter off the right edge; in a narrow window the field gives way, down to
// its least width, before the filter moves to a line of its own.
constexpr float searchFieldWidth = measure::searchField;
constexpr float searchFieldLeastWidth = measure::searchFieldLeast;
constexpr float typeComboWidth = measure::typeCombo;
constexpr std::size_t cardDescriptionLimit = 100;
const char* const typeItems[] = {"All", "game", "asset"};

// A card's rounded fill around an opaque picture drawn over it afterwards:
// with software GL each pixel filled costs the same whether it is seen or
// not, and the thumbnail is half of a card. The bands meet on whole pixels,
// where their edges' soft fringes fall on pixels the neighbour covers, so
// no seam shows; the picture's own rounded corners get the fill behind them.
void fillAround(ImDrawList* drawList, ImVec2 min, ImVec2 max, const ImRect& hole, float holeRounding,
                ImU32 colour, float rounding) {
    const float left = std::ceil(hole.Min.x);
    const float top = std::ceil(hole.Min.y);
    const float right = std::floor(hole.Max.x);
    const float bottom = std::floor(hole.Max.y);
    const float corner = std::ceil(holeRounding);
    const bool fits = right - left > 2.0f * corner && bottom - top > 2.0f * corner && left - min.x >= 1.0f &&
                      max.x - right >= 1.0f && top - min.y >= rounding && max.y - bottom >= rounding;
    if (!fits) {
        drawList->AddRectFilled(min, max, colour, rounding);
        return;
    }
    drawList->AddRectFilled(min, ImVec2(max.x, top), colour, rounding, ImDrawFlags_RoundCornersTop);
    drawList->AddRectFilled(ImVec2(min.x, bottom), max, colour, rounding, ImDrawFlags_RoundCornersBottom);
    // Path fills keep the soft outer edge the whole card's fill has.
    drawList->PathRect(ImVec2(min.x, top), ImVec2(left, bottom));
    drawList->PathFillConvex(colour);
    drawList->PathRect(ImVec2(right, top), ImVec2(max.x, bottom));
    drawList->PathFillConvex(colour);
    if (corner > 0.0f) {
        drawList->AddRectFilled(ImVec2(left, top), ImVec2(left + corner, top + corner), colour);
        drawList->AddRectFilled(ImVec2(right - corner, top), ImVec2(right, top + corner), colour);
        drawList->AddRectFilled(ImVec2(left, bottom - corner), ImVec2(left + corner, bottom), colour);
        drawList->AddRectFilled(ImVec2(right - corner, bottom - corner), ImVec2(right, bottom), colour);
    }
}

}  // namespace

GamesListPage::GamesListPage(std::shared_ptr<network::HttpClient> httpClient,
                             std::shared_ptr<network::HttpWorker> httpWorker, std::shared_ptr<Router> router,
                             std::shared_ptr<cache::ImageCache> imageCache,
                             std::shared_ptr<network::DownloadManager> downloads,
                             std::shared_ptr<library::Library> library)
    : httpClient(std::move(httpClient)),
      httpWorker(std::move(httpWorker)),
      router(std::move(router)),
      imageCache(std::move(imageCache)),
      downloads(std::move(downloads)),
      library(std::move(library)),
      prefetch(std::make_shared<ThumbnailPrefetch>()),
      fetch(reader(prefetch)) {
    prefetch->images = this->imageCache;
}

int GamesListPage::shownPage(const ListData& data) {
    return data.answeredPage > 0 ? data.answeredPage : data.currentPage;
}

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

PageFetch<GamesListPage::ListData>::Reader GamesListPage::reader(
    std::shared_ptr<ThumbnailPrefetch> prefetch) {
    PageFetch<ListData>::Reader reader;
    reader.request = &GamesListPage::requestFor;
    reader.expectedShape = &isJsonObject;
    reader.store = [prefetch](ListData& data, const nlohmann::json& json) {
        api::GamesPage result = json.get<api::GamesPage>();
        data.pageInfo = PageInfo{result.page, result.pageSize, result.total, result.totalPages};
        data.answeredPage = data.currentPage;
        if (result.games.size() > pageSize) {
            result.games.resize(pageSize);  // the grid shows what it asked for
        }
        data.games = std::move(result.games);
        // The grid opens at its top: its first cards are the ones in view.
        // (The application stops the worker before it lets the cache go.)
        if (const auto images = prefetch->images.lock()) {
            const std::size_t inView = static_cast<std::size_t>(std::max(0, prefetch->cardsInView.load()));
            for (std::size_t i = 0; i < std::min(inView, data.games.size()); ++i) {
                if (data.games[i].thumbnail) {
                    images->prefetch(*data.games[i].thumbnail);
                }
            }
        }
    };
    reader.fallback = "Failed to fetch games";
    return reader;
}

void GamesListPage::showKeptFirstPage(std::shared_ptr<cache::CatalogueCache> keptAnswers) {
    keptFirstPage = std::move(keptAnswers);
}

void GamesListPage::setRetryForTesting(std::function<std::chrono::steady_clock::time_point()> clock,
                                       RetryBackoff backoff) {
    fetch.setClockForTesting(std::move(clock));
    fetch.setBackoffForTesting(std::move(backoff));
}

std::string GamesListPage::firstPageKey() {
    const network::HttpRequest first = requestFor(ListData{});
    return network::savedAnswerKey(first.path, first.params);
}

std::vector<std::string> GamesListPage::thumbnailsOf(const nlohmann::json& answer) {
    std::vector<std::string> urls;
    try {
        const api::GamesPage page = answer.get<api::GamesPage>();
        for (std::size_t i = 0; i < std::min(pageSize, page.games.size()); ++i) {
            if (page.games[i].thumbnail) {
                urls.push_back(*page.games[i].thumbnail);
            }
        }
    } catch (...) {
        urls.clear();  // not a page of the grid
    }
    return urls;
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
    return std::max(1, static_cast<int>((contentWidth + gutter * scale) / ((cardMinWidth + gutter) * scale)));
}

float GamesListPage::cardHeightFor(float cardWidth) {
    const float padding = themed::px(cardPadding);
    const float thumbnail = cardWidth - 2.0f * padding;
    const float spacing = themed::px(space::sm);
    return padding + thumbnail + spacing + themed::lineHeight(TextRole::CardTitle) + spacing +
           themed::lineHeight(TextRole::Badge) + themed::px(4.0f) + spacing +
           descriptionLines * themed::lineHeight(TextRole::Secondary) * 1.2f + padding;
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
        if (keptFirstPage && keptFirstPage->preloadFinished()) {
            // A read that is late is not waited for: the frame goes on.
            const auto kept = keptFirstPage->preloaded();
            if (kept && fetch.showKept(firstPageKey(), kept->data)) {
                logInfo("GamesListPage::render: Showing the kept first page until the answer comes");
            }
            keptFirstPage.reset();
        }
        if (fetch.refresh(view)) {
            descriptions.clear();
            for (const api::PublicAsset& game : view.data.games) {
                descriptions.push_back(game.description ? cutDescription(*game.description) : std::string());
            }
        }
        renderFilterBar();
        ImGui::Separator();
        {
            // The cards the grid shows from its top in the space left here.
            const ImVec2 space = ImGui::GetContentRegionAvail();
            const float scale = contentScale();
            const int columns = columnsFor(space.x, scale);
            const float width = std::max(1.0f, (space.x - gutter * scale * static_cast<float>(columns - 1)) /
                                                   static_cast<float>(columns));
            const float rowHeight = cardHeightFor(width) + gutter * scale;
            const int rows = rowHeight > 0.0f ? static_cast<int>(std::ceil(space.y / rowHeight)) : 0;
            prefetch->cardsInView = columns * std::max(0, rows);
        }
        // A grid already shown stays under the loading text or the error
        // until the answer for the page asked for replaces it.
        if (frame.statusStrip(view.status, "Loading games...", fetch) && view.data.games.empty()) {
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
    const float scale = contentScale();
    const float width = ImGui::GetContentRegionAvail().x;
    const int columns = columnsFor(width, scale);
    // Even gutters between the cards, none outside them: the grid fills the
    // width.
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(gutter * scale * 0.5f, gutter * scale * 0.5f));
    const bool table = ImGui::BeginTable("GamesGrid", columns,
                                         ImGuiTableFlags_SizingStretchSame | ImGuiTableFlags_NoPadOuterX);
    ImGui::PopStyleVar();
    if (!table) {
        return;
    }
    cardWidth = std::max(
        1.0f, (width - gutter * scale * static_cast<float>(columns - 1)) / static_cast<float>(columns));
    cardHeight = cardHeightFor(cardWidth);
    // Only the rows in view are drawn, so only their thumbnails are asked for.
    const int count = static_cast<int>(games.size());
    thumbnailsInViewReady = true;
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
    if (!gridDrawn) {
        gridDrawn = true;
        logInfo("GamesListPage::render: First grid drawn (%s)",
                thumbnailsInViewReady ? "every thumbnail in view" : "thumbnails to follow");
    }
    if (thumbnailsInViewReady && !fullGridDrawn) {
        // Start-up is measured up to this frame.
        fullGridDrawn = true;
        logInfo("GamesListPage::render: First grid with every thumbnail in view drawn");
    }
}

void GamesListPage::renderPaging(const char* id, bool separated) {
    const PageInfo& info = view.data.pageInfo;
    // Paging goes from the page shown: while a failed Next's error shows
    // over page 1, Next asks for page 2 again rather than skipping to 3.
    const int shown = shownPage(view.data);
    // Past the last page (the catalogue shrank since the page was turned)
    // the page is empty but Previous still leads back.
    const bool pastLast = shown > std::max(1, info.totalPages);
    if (info.totalPages <= 1 && !pastLast) {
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
    const bool previousDisabled = shown <= 1;
    const bool nextDisabled = shown >= info.totalPages;
    ImGui::BeginDisabled(previousDisabled);
    if (ImGui::Button("Previous")) {
        fetch.change([](ListData& data) {
            const int from = shownPage(data);
            if (from <= 1) {
                return false;
            }
            // From past the end straight to the last page there is.
            data.currentPage = std::min(from - 1, std::max(1, data.pageInfo.totalPages));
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
            const int from = shownPage(data);
            if (from >= data.pageInfo.totalPages) {
                return false;
            }
            data.currentPage = from + 1;
            return true;
        });
    }
    if (!separated) {
        layout.note("Next");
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
    const Palette& colours = Theme::active().colours();
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const ImVec2 max(min.x + cardWidth, min.y + cardHeight);
    // The card is one item: hover, focus and Enter come with it, and the
    // arrow keys move between cards. The selectable's own fill is not drawn;
    // the card shows its state itself.
    ImGui::PushStyleColor(ImGuiCol_HeaderHovered, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_HeaderActive, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0.0f, 0.0f));
    const bool pressed =
        ImGui::Selectable("##card", false, ImGuiSelectableFlags_None, ImVec2(cardWidth, cardHeight));
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(2);
    layout.note("card", index);
    const bool hovered = ImGui::IsItemHovered();
    const bool active = ImGui::IsItemActive();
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
        const float rounding = radius::card * scale;
        const ImVec4& fill = active    ? colours.surfaceActive
                             : hovered ? colours.surfaceHover
                                       : colours.surface;
        const float padding = cardPadding * scale;
        const float thumbnailSide = std::max(1.0f, cardWidth - 2.0f * padding);
        const ImVec2 thumbnailMin(min.x + padding, min.y + padding);
        const PageImage thumbnail =
            game.thumbnail ? lookUpImage(imageCache.get(), *game.thumbnail) : PageImage{};
        const std::string& thumbnailUrl = game.thumbnail ? *game.thumbnail : std::string();
        ImVec2 coverMin;
        ImVec2 coverMax;
        if (thumbnailCover(thumbnailMin, thumbnailSide, thumbnail, thumbnailUrl, &coverMin, &coverMax)) {
            fillAround(drawList, min, max, ImRect(coverMin, coverMax), thumbnailRounding(), themed::u32(fill),
                       rounding);
        } else {
            drawList->AddRectFilled(min, max, themed::u32(fill), rounding);
        }
        // The fill sets the card off the page (in high contrast, where it
        // cannot, an outline does); the focus ring marks the one under the
        // pointer (the keyboard's focus ring is the GUI's own).
        if (hovered) {
            drawList->AddRect(min, max, themed::u32(colours.focusRing), rounding, 0,
                              measure::focusRing * scale);
        } else if (colours.cardOutline.w > 0.0f) {
            drawList->AddRect(min, max, themed::u32(colours.cardOutline), rounding, 0,
                              measure::cardOutline * scale);
        }
        drawRoundedThumbnail(drawList, thumbnailMin, thumbnailSide, thumbnail, thumbnailUrl);
        thumbnailsInViewReady = thumbnailsInViewReady && (!game.thumbnail || thumbnail.ready());

        // Text stays inside the card: one line for the name, the type as a
        // badge, two lines of description; the whole of both in the tooltip.
        const float left = min.x + padding;
        const float right = max.x - padding;
        const float spacing = space::sm * scale;
        float y = thumbnailMin.y + thumbnailSide + spacing;
        const TextStyle title = Theme::active().text(TextRole::CardTitle);
        const float titleLine = themed::lineHeight(TextRole::CardTitle);
        text::TextOptions titleOptions;
        titleOptions.bold = title.heading;
        text::drawText(drawList, game.name, title.size, themed::u32(title.colour),
                       ImRect(left, y, right, y + titleLine * 1.25f), titleOptions);
        y += titleLine + spacing;
        const float badgeLine = themed::lineHeight(TextRole::Badge);
        const float badgePadX = (space::sm - 2.0f) * scale;
        const float badgePadY = 2.0f * scale;
        if (game.type) {
            const TextStyle badge = Theme::active().text(TextRole::Badge);
            text::TextOptions badgeOptions;
            badgeOptions.bold = badge.heading;
            const ImVec2 size =
                text::measureText(*game.type, badge.size, right - left - 2.0f * badgePadX, badgeOptions);
            const ImVec2 badgeMax(std::min(left + size.x + 2.0f * badgePadX, right),
                                  y + badgeLine + 2.0f * badgePadY);
            drawList->AddRectFilled(ImVec2(left, y), badgeMax, themed::u32(colours.badge),
                                    radius::control * scale);
            text::drawText(drawList, *game.type, badge.size, themed::u32(badge.colour),
                           ImRect(left + badgePadX, y + badgePadY, badgeMax.x - badgePadX, badgeMax.y),
                           badgeOptions);
        }
        y += badgeLine + 2.0f * badgePadY + spacing;
        if (!description.empty()) {
            // Two lines, the second ending in "..." when there is more.
            const TextStyle secondary = Theme::active().text(TextRole::Secondary);
            const float line = themed::lineHeight(TextRole::Secondary);
            const float bottom = std::min(y + line * 1.2f * descriptionLines, max.y - padding * 0.5f);
            text::TextOptions twoLines;
            twoLines.maxLines = static_cast<int>(descriptionLines);
            twoLines.wrap = true;
            ImGui::PushClipRect(ImVec2(left, y), ImVec2(right, bottom), true);
            text::drawText(drawList, description, secondary.size, themed::u32(secondary.colour),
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

bool GamesListPage::thumbnailCover(ImVec2 min, float side, const PageImage& image, const std::string& url,
                                   ImVec2* coverMin, ImVec2* coverMax) const {
    if (!image.ready()) {
        *coverMin = min;
        *coverMax = ImVec2(min.x + side, min.y + side);
        return Theme::active().colours().placeholder.w >= 1.0f;
    }
    if (!image.opaque) {
        return false;  // the card shows through the picture
    }
    const auto since = imageShownSince.find(url);
    if (since == imageShownSince.end() || ImGui::GetTime() - since->second < measure::imageFadeSeconds) {
        return false;
    }
    const ImVec2 size = fitImage(ImVec2(side, side), image.width, image.height);
    *coverMin = ImVec2(min.x + (side - size.x) * 0.5f, min.y + (side - size.y) * 0.5f);
    *coverMax = ImVec2(coverMin->x + size.x, coverMin->y + size.y);
    return true;
}

void GamesListPage::drawRoundedThumbnail(ImDrawList* drawList, ImVec2 min, float side, const PageImage& image,
                                         const std::string& url) {
    const float rounding = thumbnailRounding();
    const ImVec2 max(min.x + side, min.y + side);
    if (!image.ready()) {
        drawList->AddRectFilled(min, max, themed::u32(Theme::active().colours().placeholder), rounding);
        return;
    }
    // The picture fades in over the placeholder the first time it shows,
    // unless it is there with the grid's first frame: the grid as it was.
    const double now = ImGui::GetTime();
    const double shownSince = gridDrawn ? now : now - measure::imageFadeSeconds;
    auto [since, added] = imageShownSince.try_emplace(url, shownSince);
    if (added && imageShownSince.size() > maxRememberedFades) {
        imageShownSince.clear();
        since = imageShownSince.emplace(url, shownSince).first;
    }
    const float alpha =
        std::clamp(static_cast<float>((now - since->second) / measure::imageFadeSeconds), 0.0f, 1.0f);
    if (alpha < 1.0f) {
        // The placeholder shows through while the picture fades in.
        drawList->AddRectFilled(min, max, themed::u32(Theme::active().colours().placeholder), rounding);
        platform::requestAnimationFrame(std::chrono::milliseconds(16));
    }
    const ImVec2 size = fitImage(ImVec2(side, side), image.width, image.height);
    const ImVec2 at(min.x + (side - size.x) * 0.5f, min.y + (side - size.y) * 0.5f);
    addImage(drawList, image, at, ImVec2(at.x + size.x, at.y + size.y),
             ImGui::GetColorU32(ImVec4(1, 1, 1, alpha)), rounding);
}

void GamesListPage::openGame(const api::PublicAsset& game) {
    if (!router || !httpClient || !httpWorker || !imageCache) {
        return;
    }
    try {
        const std::string& username = !game.username.empty() ? game.username : game.userId;
        router->push(std::make_unique<GameOverviewPage>(httpClient, httpWorker, router, imageCache, username,
                                                        game.id, downloads, library,
                                                        game.type && *game.type == "asset"));
    } catch (...) {
        // Opening a page never breaks this one.
    }
}
