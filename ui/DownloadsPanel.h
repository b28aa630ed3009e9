// The downloads panel: every download of this and earlier runs, newest first,
// with its progress, speed and time left or its end state, and the actions
// Pause, Resume, Cancel, Retry and "Open folder", plus "Clear finished". The
// header draws its entry ("Downloads", with the number of active transfers)
// and the panel through this class. A download the library made for an
// install tells, once in, what became of it (unpacking with Cancel,
// installed, failed): the archive itself is gone by then. Owned by the
// header; main thread only.
#pragma once

#include "network/DownloadManager.h"

#include "ui/LayoutRecord.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace library {
class Library;
}

class DownloadsPanel {
public:
    // `openFolder` opens a local folder in the file manager (tests replace it).
    explicit DownloadsPanel(std::shared_ptr<network::DownloadManager> downloads,
                            std::function<bool(const std::string&)> openFolder = {});

    // The header's button; a click opens or closes the panel. Escape closes it too.
    void renderButton();
    // The panel window below the header, when open.
    void renderWindow(int width, int height);
    bool isOpen() const { return open; }
    // The library whose installs' downloads the panel shows; may be null.
    void setLibrary(std::shared_ptr<library::Library> givenLibrary) { library = std::move(givenLibrary); }

private:
    void renderEntry(const network::DownloadEntry& entry, int index);
    // A row whose file could not be created in the downloads folder offers
    // the fallback folder.
    bool offersFallback(const network::DownloadStatus& status) const;
    // A finished download of the library's: its install's state and
    // actions in place of the file's. False for any other download.
    bool renderInstall(const network::DownloadEntry& entry, int index);
    // Closes the panel and gives the keyboard back to the window that had it.
    void close();

    std::shared_ptr<network::DownloadManager> downloads;
    std::shared_ptr<library::Library> library;
    std::function<bool(const std::string&)> openFolder;
    bool open = false;
    unsigned int returnFocus = 0;  // the GUI id of the window focused before it opened
    // Refilled each frame the panel or its button is drawn; kept to reuse
    // its storage.
    std::vector<network::DownloadEntry> entries;
    // Where the panel's controls lie, for the debug log.
    LayoutRecord layout{"DownloadsPanel"};
};
