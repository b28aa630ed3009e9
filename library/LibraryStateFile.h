// library.json in the per-user data folder: the installed games and assets.
// Written through a temporary file renamed over the old one; read bounded
// (size, entry count, field lengths) and checked: an entry with an unsafe
// id is dropped, one whose folder is missing is marked so. A file that
// cannot be read is set aside and the list is rebuilt from the install
// folders. Owned by the library; main thread (and the tests).
#pragma once

#include "library/LibraryItem.h"

#include <filesystem>
#include <string>
#include <vector>

namespace library {

class LibraryStateFile {
public:
    // `dataFolder` holds library.json and games/<owner>/<game>/<build id>/.
    explicit LibraryStateFile(std::filesystem::path dataFolder);

    // False (and logged) when the file could not be written.
    bool save(const std::vector<LibraryItem>& items) const;
    std::vector<LibraryItem> load() const;

    std::filesystem::path installFolder(const LibraryItem& item) const;
    const std::filesystem::path& gamesFolder() const { return games; }
    const std::filesystem::path& file() const { return path; }

    static constexpr std::uintmax_t maxFileBytes = 4 << 20;
    static constexpr std::size_t maxItems = 10000;
    static constexpr std::size_t maxFieldBytes = 4096;

private:
    std::vector<LibraryItem> rebuild() const;

    const std::filesystem::path data;
    const std::filesystem::path path;
    const std::filesystem::path games;
};

}  // namespace library
