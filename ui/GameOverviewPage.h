// One game: its name and three tabs, "Overview" (description, primary image,
// latest build, its files each with "Download"), "Images" (a grid with a
// full-size view) and "Changelog" (leading to the changelog page). Pushed by
// the games list; owned by the Router and called on the main thread. The
// response handler runs on the HTTP worker thread and reaches the page's
// state only through a weak reference, so a page popped while its request is
// in flight is never touched.
#pragma once

#include "api/GameOverview.h"
#include "ui/IPage.h"
#include "ui/LayoutRecord.h"
#include "ui/PageFetch.h"

#include <imgui.h>

#include <memory>
#include <string>
#include <vector>

namespace cache {
class ImageCache;
}
namespace network {
class DownloadManager;
class HttpClient;
class HttpWorker;
}  // namespace network

namespace library {
class Library;
}

class Router;

class GameOverviewPage : public IPage {
public:
    GameOverviewPage(std::shared_ptr<network::HttpClient> httpClient,
                     std::shared_ptr<network::HttpWorker> httpWorker, std::shared_ptr<Router> router,
                     std::shared_ptr<cache::ImageCache> imageCache, std::string username, std::string gameId,
                     std::shared_ptr<network::DownloadManager> downloads = nullptr,
                     std::shared_ptr<library::Library> library = nullptr, bool asset = false);

    void onEnter() override;
    void update(float deltaTime) override;
    void render() override;
    std::string getTitle() override;

    // The image the Overview tab shows: the first gallery image (even with an
    // empty URL), else the cover image, else the thumbnail; "" for none.
    static std::string primaryImageUrl(const api::GameOverview& overview);
    // The Images tab's URLs: the gallery, else the cover, else the thumbnail.
    static std::vector<std::string> imageUrls(const api::GameOverview& overview);
    // "  Platform: os/arch channel", or "" when neither os nor arch is known.
    static std::string platformLine(const api::Build& build);

    // How the page asks for the game and reads the answer; the library page
    // asks the same for each installed game's newest build.
    static PageFetch<api::GameOverview>::Reader reader(const std::string& username,
                                                       const std::string& gameId);

private:
    void renderOverviewTab(const api::GameOverview& overview);
    void renderImagesTab(const api::GameOverview& overview);
    void renderChangelogTab(const api::GameOverview& overview);
    // The selected image fitted to the page, with Close and stepping.
    void renderFullSize(const std::vector<std::string>& urls);
    void openChangelog();
    void openChangelogEntry(const std::string& changelogId);

    // Configuration.
    std::shared_ptr<network::HttpClient> httpClient;
    std::shared_ptr<network::HttpWorker> httpWorker;
    std::shared_ptr<Router> router;
    std::shared_ptr<cache::ImageCache> imageCache;
    std::string username;
    std::string gameId;
    // Starts and shows the latest build's file downloads and is handed on to
    // the pages this one opens; may be null.
    std::shared_ptr<network::DownloadManager> downloads;
    // Install, Play, Update and Uninstall beside the latest build; may be null.
    std::shared_ptr<library::Library> library;
    // The catalogue lists the entry as an asset (its card said so).
    bool asset = false;

    PageFetch<api::GameOverview> fetch;
    // Main thread only: what the frames draw, and the image shown in the
    // full-size view (-1 for none).
    PageFetch<api::GameOverview>::View view;
    int selectedImageIndex = -1;
    // The keyboard focus follows the full-size view: onto its "Close" when
    // it opens, back onto the thumbnail (its index; -1 for none) when it
    // closes.
    bool focusFullSize = false;
    int refocusThumbnail = -1;
    // A newly opened game shows its Overview, whichever tab another game
    // showed last (the tab bar's choice is kept by its name).
    bool overviewFirst = true;
    // The changelog tab's entries, newest first (indices into the record).
    std::vector<std::size_t> changelogOrder;

    // Where this page's controls lie, for the debug log.
    LayoutRecord layout{"GameOverviewPage"};
};
