// A game's install controls, as its page and the library page draw them:
// "Install" (or "Unpack" for an asset) or "No build for Linux"; while it
// installs, what it has done and "Cancel"; once installed, "Play" or
// "Running" with "Stop", "Update to <version>", "Uninstall" (after a
// confirmation) and "Open folder", with the play time and how the last run
// ended. Main thread, inside a frame.
#pragma once

#include <string>
#include <vector>

namespace api {
struct Build;
struct GameFile;
}  // namespace api
namespace library {
class Library;
}

struct LibraryGame {
    std::string owner;
    std::string game;
    std::string name;
    std::string thumbnail;
    // The catalogue lists it as an asset: unpacked, never played.
    bool asset = false;
    // The catalogue's latest build and its files; null where unknown (the
    // library page before the service answers): then no Install is offered,
    // and Update only to the newest build last seen.
    const api::Build* latest = nullptr;
    const std::vector<api::GameFile>* files = nullptr;
};

class LayoutRecord;

// Draws the controls on the current line and below; the caller pushes an ID
// unique to the game. With `layout`, each control is noted there as
// "library.<control>" (with `index` after it when that is not -1).
void libraryActions(library::Library& library, const LibraryGame& game, LayoutRecord* layout = nullptr,
                    int index = -1);

// "3 min", "1 h 20 min", "12 s".
std::string playTimeText(double seconds);
