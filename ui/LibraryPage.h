// "Library": every installed game and asset with its thumbnail, name,
// version and size on disk, and its controls (Play or Stop, Uninstall, Open
// folder); a game that is not installed any more shows "Not installed".
// Each time the page is shown it asks the service once for every installed
// game's newest build, so "Update to <version>" is offered here without the
// game's page. Reached from the header; owned by the Router, main thread only.
#pragma once

#include "api/GameOverview.h"
#include "ui/IPage.h"
#include "ui/LayoutRecord.h"
#include "ui/PageFetch.h"

#include <map>
#include <memory>
#include <string>

namespace cache {
class ImageCache;
}
namespace library {
class Library;
}
namespace network {
class HttpWorker;
}
class Router;

class LibraryPage : public IPage {
public:
    // Without `httpWorker` the page offers only the updates the games' pages
    // saw.
    LibraryPage(std::shared_ptr<library::Library> library, std::shared_ptr<Router> router,
                std::shared_ptr<cache::ImageCache> imageCache,
                std::shared_ptr<network::HttpWorker> httpWorker = nullptr);

    void onEnter() override;
    void update(float deltaTime) override;
    void render() override;
    std::string getTitle() override { return "Library"; }

private:
    // One installed game's newest build as the service tells it.
    struct LatestBuild {
        explicit LatestBuild(PageFetch<api::GameOverview>::Reader reader) : fetch(std::move(reader)) {}
        PageFetch<api::GameOverview> fetch;
        PageFetch<api::GameOverview>::View view;
        // The request of this showing is still to be sent.
        bool toAsk = true;
    };

    // The answer's newest build, or null while none is known.
    const LatestBuild* answered(const std::string& key) const;

    std::shared_ptr<library::Library> library;
    std::shared_ptr<Router> router;
    std::shared_ptr<cache::ImageCache> imageCache;
    std::shared_ptr<network::HttpWorker> httpWorker;
    // By "<owner>/<game>"; kept while the page lives, so an answer still on
    // its way when the page is shown again is not asked for twice.
    std::map<std::string, std::unique_ptr<LatestBuild>> latest;
    // Where the rows' controls lie, for the log.
    LayoutRecord layout{"LibraryPage"};
};
