// "Library": every installed game and asset with its thumbnail, name,
// version and size on disk, and its controls (Play or Stop, Uninstall, Open
// folder); a game that is not installed any more shows "Not installed".
// Reached from the header; owned by the Router, main thread only.
#pragma once

#include "ui/IPage.h"
#include "ui/LayoutRecord.h"

#include <memory>

namespace cache {
class ImageCache;
}
namespace library {
class Library;
}
class Router;

class LibraryPage : public IPage {
public:
    LibraryPage(std::shared_ptr<library::Library> library, std::shared_ptr<Router> router,
                std::shared_ptr<cache::ImageCache> imageCache);

    void update(float deltaTime) override;
    void render() override;
    std::string getTitle() override { return "Library"; }

private:
    std::shared_ptr<library::Library> library;
    std::shared_ptr<Router> router;
    std::shared_ptr<cache::ImageCache> imageCache;
    // Where the rows' controls lie, for the log.
    LayoutRecord layout{"LibraryPage"};
};
