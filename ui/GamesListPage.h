// The first page: the public catalogue as a grid of cards, twenty entries per
// request, with a search field (applied on Enter), a type filter and paging.
// A card (click, or Enter on the focused card) opens the game's overview;
// coming back keeps the search, filter, page and scroll position. Created by the application at start-up
// and by the header after sign-out; owned by the Router and called on the
// main thread. The response handler runs on the HTTP worker thread and
// reaches the page's state only through a weak reference, so a page cleared
// while its request is in flight is never touched.
#pragma once

#include "api/PublicAsset.h"
#include "ui/IPage.h"
#include "ui/LayoutRecord.h"
#include "ui/PageFetch.h"

#include <imgui.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace cache {
class CatalogueCache;
class ImageCache;
}  // namespace cache
namespace network {
class DownloadManager;
class HttpClient;
class HttpWorker;
}  // namespace network

namespace library {
class Library;
}

class Router;
struct PageImage;

class GamesListPage : public IPage {
public:
    GamesListPage(std::shared_ptr<network::HttpClient> httpClient,
                  std::shared_ptr<network::HttpWorker> httpWorker, std::shared_ptr<Router> router,
                  std::shared_ptr<cache::ImageCache> imageCache,
                  std::shared_ptr<network::DownloadManager> downloads = nullptr,
                  std::shared_ptr<library::Library> library = nullptr);

    // The first page's kept answer, read at start: shown as soon as the read
    // has finished, until the service's answer replaces it. Main thread,
    // before the first frame.
    void showKeptFirstPage(std::shared_ptr<cache::CatalogueCache> keptAnswers);
    // What the first page's answer is kept under.
    static std::string firstPageKey();
    // The thumbnails a kept answer of the grid shows, in the grid's order;
    // none when it is not one. Any thread.
    static std::vector<std::string> thumbnailsOf(const nlohmann::json& answer);

    // --- For tests only -------------------------------------------------------
    // The clock and jitter of the automatic retries while offline.
    void setRetryForTesting(std::function<std::chrono::steady_clock::time_point()> clock,
                            RetryBackoff backoff);

    void onEnter() override;
    void update(float deltaTime) override;
    void render() override;
    std::string getTitle() override;

    // Grid columns for a content width: as many cards of the least width
    // (with their gutters) as fit, times the content scale; at least one.
    static int columnsFor(float contentWidth, float scale = 1.0f);
    // A card's height for its width at the current scale and text zoom.
    // Inside a frame.
    static float cardHeightFor(float cardWidth);
    // A description longer than 100 bytes becomes its first 97 bytes (fewer
    // when that would split a character) and "...".
    static std::string cutDescription(const std::string& description);

private:
    struct PageInfo {
        std::int32_t page = 0;
        std::int32_t pageSize = 0;
        std::int32_t total = 0;
        std::int32_t totalPages = 0;
    };

    // What the page and its response handlers share.
    struct ListData {
        PageInfo pageInfo;  // of the last successful answer
        std::vector<api::PublicAsset> games;
        // The request's parameters.
        std::string searchText;
        std::string typeFilter;  // "", "game" or "asset"
        int currentPage = 1;
        // The page asked for when the answer shown came; 0 before one came.
        int answeredPage = 0;
    };

    // What the answer's handler needs to start the thumbnails in view
    // before the frame that shows them: shared with it, no pointer to the page.
    struct ThumbnailPrefetch {
        std::weak_ptr<cache::ImageCache> images;
        std::atomic<int> cardsInView{0};  // as the last frame laid them out
    };

    static network::HttpRequest requestFor(const ListData& data);
    // The page whose answer is shown (the one asked for until an answer came).
    static int shownPage(const ListData& data);
    static PageFetch<ListData>::Reader reader(std::shared_ptr<ThumbnailPrefetch> prefetch);
    void renderFilterBar();
    void renderGrid();
    void renderPaging(const char* id, bool separated);
    void renderGameCard(const api::PublicAsset& game, int index);
    void drawRoundedThumbnail(ImDrawList* drawList, ImVec2 min, float side, const PageImage& image,
                              const std::string& url);
    // The rectangle drawRoundedThumbnail will cover with opaque pixels, so the
    // card's fill can leave it out; false for none (a picture with see-through
    // pixels, or one fading in).
    bool thumbnailCover(ImVec2 min, float side, const PageImage& image, const std::string& url,
                        ImVec2* coverMin, ImVec2* coverMax) const;
    void openGame(const api::PublicAsset& game);

    // Configuration.
    std::shared_ptr<network::HttpClient> httpClient;
    std::shared_ptr<network::HttpWorker> httpWorker;
    std::shared_ptr<Router> router;
    std::shared_ptr<cache::ImageCache> imageCache;
    // Handed on to the pages it opens, for the build file downloads.
    std::shared_ptr<network::DownloadManager> downloads;
    // Handed on likewise, for installing and playing; may be null.
    std::shared_ptr<library::Library> library;

    std::shared_ptr<ThumbnailPrefetch> prefetch;
    PageFetch<ListData> fetch;
    // Until its start-up read has been looked at (then released).
    std::shared_ptr<cache::CatalogueCache> keptFirstPage;
    // What the frames draw, refreshed from the fetch state. Main thread only.
    PageFetch<ListData>::View view;
    // The cards' cut descriptions, made when the view changes.
    std::vector<std::string> descriptions;
    // Set by the first onEnter; later ones keep the user's place, the
    // keyboard focus back on the card that was opened included.
    bool entered = false;
    // Whether every card drawn this frame had its thumbnail; whether the
    // first grid, and the first with every thumbnail, have been logged.
    bool thumbnailsInViewReady = false;
    bool gridDrawn = false;
    bool fullGridDrawn = false;
    int openedCard = -1;
    bool refocusOpenedCard = false;
    // This frame's card size; when each thumbnail first showed (its fade).
    float cardWidth = 0.0f;
    float cardHeight = 0.0f;
    static constexpr std::size_t maxRememberedFades = 256;
    std::unordered_map<std::string, double> imageShownSince;

    // Where this page's controls lie, for the debug log.
    LayoutRecord layout{"GamesListPage"};
};
