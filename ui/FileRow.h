// A build file's row, as the pages that list build files draw it: the file's
// name, its size and type when known, then "Download", or the running
// transfer's progress with "Cancel", or what became of the last transfer.
// Main thread, inside a frame.
#pragma once

#include <vector>

class LayoutRecord;
namespace api {
struct GameFile;
}
namespace network {
class DownloadManager;
}

// Draws the row on the current line; `downloads` may be null (the button
// then does nothing). The caller pushes an ID unique to the row. The row's
// button goes into `layout` as "Download<index>" (or "CancelDownload<index>").
void fileRow(const api::GameFile& file, network::DownloadManager* downloads, LayoutRecord* layout = nullptr,
             int index = -1);
// The files as a table with aligned columns: name, size, type, and the
// action ("Download" in the accent colours, or the transfer's progress or
// outcome). The buttons go into `layout` as fileRow's do.
void fileTable(const std::vector<api::GameFile>& files, network::DownloadManager* downloads,
               LayoutRecord* layout = nullptr);
