// Unpacks a downloaded build archive (.zip, .tar, .tar.gz, .tar.xz,
// .tar.bz2, .tar.zst) into a folder with libarchive, treating the archive as
// hostile: entries that would land outside the folder (absolute paths, "..",
// links pointing out), device files, FIFOs and sockets are refused; setuid
// and setgid bits are dropped and the umask applies; the entry count, the
// unpacked size (also against the free space of the disk) and the ratio of
// unpacked to packed bytes are capped. Free of shared state; any thread, one
// call per destination.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace library {

struct ExtractLimits {
    std::uint64_t maxEntries = 200000;
    std::uint64_t maxUnpackedBytes = std::uint64_t{64} << 30;
    // Unpacked bytes per packed byte of the archive, checked once the
    // unpacked bytes pass `ratioFloorBytes` (small archives of text pack
    // well and are harmless).
    std::uint64_t maxRatio = 250;
    std::uint64_t ratioFloorBytes = std::uint64_t{64} << 20;
    // Bytes the disk keeps free beyond what the archive takes.
    std::uint64_t reserveBytes = std::uint64_t{256} << 20;
};

enum class ExtractError {
    None,
    CannotOpen,      // the archive cannot be read at all
    Corrupt,         // a damaged, truncated or unknown archive
    UnsafePath,      // an absolute path, "..", or an empty name
    UnsafeLink,      // a symbolic or hard link pointing outside the folder
    SpecialFile,     // a device file, FIFO or socket
    TooManyEntries,  // more entries than maxEntries
    TooLarge,        // more unpacked bytes than maxUnpackedBytes
    NoSpace,         // more than the disk has free
    Bomb,            // unpacked bytes out of proportion to packed ones
    WriteFailed,     // the folder could not take an entry
    Cancelled,       // the stop flag was set
};

struct ExtractProgress {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;        // unpacked bytes written
    std::uint64_t packedBytes = 0;  // archive bytes read
    std::uint64_t packedTotal = 0;  // the archive's size
};

struct ExtractResult {
    ExtractError error = ExtractError::None;
    std::string entry;   // the entry it stopped at, if any
    std::string detail;  // libarchive's words, for the log
    ExtractProgress progress;

    bool ok() const { return error == ExtractError::None; }
};

// `path` made relative and plain ("./a//b" is "a/b"), or "" when it is
// absolute, empty or climbs with "..".
std::string safeRelativePath(std::string_view path);

// The message a user sees for an error.
const char* extractErrorText(ExtractError error);

// True for a name of the archive kinds unpacked (by its extension).
bool isArchiveName(const std::string& name);

// Unpacks `archive` into `destination`, which must be an existing empty
// folder; on failure, what was written there stays for the caller to remove
// (the caller unpacks into a temporary folder). `progress` is called now and
// then from the calling thread; `stop` set from any thread cancels.
ExtractResult extractArchive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                             const ExtractLimits& limits,
                             const std::function<void(const ExtractProgress&)>& progress = {},
                             const std::atomic<bool>* stop = nullptr);

// The same for an archive held in memory (the fuzz target).
ExtractResult extractArchiveFromMemory(const void* data, std::size_t size,
                                       const std::filesystem::path& destination, const ExtractLimits& limits);

}  // namespace library
