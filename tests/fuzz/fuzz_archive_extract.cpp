// Build archives come from any server. Unpacks arbitrary bytes into a fresh
// folder with small caps: whatever the bytes, nothing may land outside the
// folder and the caps must hold.
#include "FuzzTarget.h"

#include "library/ArchiveExtractor.h"
#include "library/FolderSize.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace fuzz_archive_extract {

namespace {

std::filesystem::path root;

}  // namespace

ORBALUNE_FUZZ_SETUP(archive_extract) {
    std::string pattern = (std::filesystem::temp_directory_path() / "orbalune-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::abort();
    }
    root = pattern;
    std::atexit([] {
        std::error_code error;
        std::filesystem::remove_all(root, error);
    });
}

ORBALUNE_FUZZ_TARGET(archive_extract) {
    const std::filesystem::path install = root / "box" / "install";
    std::error_code error;
    std::filesystem::remove_all(root / "box", error);
    std::filesystem::create_directories(install, error);
    library::ExtractLimits limits;
    limits.maxEntries = 64;
    limits.maxUnpackedBytes = 1 << 20;
    limits.reserveBytes = 0;
    library::extractArchiveFromMemory(data, size, install, limits);
    // Only the install folder may have anything in it.
    std::size_t beside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root / "box", error)) {
        beside += entry.path() != install ? 1 : 0;
    }
    if (beside != 0 || library::sizeOnDisk(install) > limits.maxUnpackedBytes) {
        std::abort();
    }
    return 0;
}

}  // namespace fuzz_archive_extract
