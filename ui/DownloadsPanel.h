// The downloads panel: every download of this and earlier runs, newest first,
// with its progress, speed and time left or its end state, and the actions
// Pause, Resume, Cancel, Retry and "Open folder", plus "Clear finished". The
// header draws its entry ("Downloads", with the number of active transfers)
// and the panel through this class. Owned by the header; main thread only.
#pragma once

#include "network/DownloadManager.h"

#include "ui/LayoutRecord.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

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

private:
    void renderEntry(const network::DownloadEntry& entry, int index);
    // A row whose file could not be created in the downloads folder offers
    // the fallback folder.
    bool offersFallback(const network::DownloadStatus& status) const;
    // Closes the panel and gives the keyboard back to the window that had it.
    void close();

    std::shared_ptr<network::DownloadManager> downloads;
    std::function<bool(const std::string&)> openFolder;
    bool open = false;
    unsigned int returnFocus = 0;  // the GUI id of the window focused before it opened
    // Refilled each frame the panel or its button is drawn; kept to reuse
    // its storage.
    std::vector<network::DownloadEntry> entries;
    // Where the panel's controls lie, for the debug log.
    LayoutRecord layout{"DownloadsPanel"};
};
