/*
 * Unpacks tar and zip archives into a folder, from a file or from memory, and stops at the first
 * entry that breaks a rule. Both entry points set a UTF-8 locale, open a libarchive reader and
 * hand it to extract, which pulls one entry at a time, checks its name, type, links and size,
 * rewrites its paths to lie under the destination and passes it to a disk writer. Sizes are
 * checked twice, as declared and as the bytes arrive. A failure returns the progress made so far
 * and leaves what was already written in place, so removing it is up to the caller.
 */
#include "library/ArchiveExtractor.h"

#include <archive.h>
#include <archive_entry.h>

#include <locale.h>
#include <sys/statvfs.h>

#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

namespace library {

namespace {

// Bytes libarchive reads from the file at a time.
constexpr std::size_t readBlockBytes = 1 << 20;
// Progress is reported after at least this many bytes or a file.
constexpr std::uint64_t progressStepBytes = 4 << 20;

// Lets a unique_ptr release the reader on each of the many early returns.
struct ReaderDeleter {
    void operator()(struct archive* a) const { archive_read_free(a); }
};
// Freeing also closes an unfinished writer, but its status is dropped here; extract therefore
// closes explicitly on success, so that a late write error is still seen.
struct WriterDeleter {
    void operator()(struct archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<struct archive, ReaderDeleter>;
using Writer = std::unique_ptr<struct archive, WriterDeleter>;

}  // namespace

// Rebuilds the path part by part, dropping empty and "." parts: "a//./b/" becomes "a/b". Any ".."
// part refuses the whole path, even one that would stay inside, such as "a/../b". An empty result
// means either refused or nothing left ("./"), so a caller that cares must tell these apart.
std::string safeRelativePath(std::string_view path) {
    if (path.empty() || path.front() == '/') {
        return "";
    }
    std::string result;
    std::size_t start = 0;
    // The test is <= so that a trailing slash yields one last empty part; substr accepts a start
    // equal to the size.
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view part = path.substr(start, end - start);
        if (part == "..") {
            return "";
        }
        if (!part.empty() && part != ".") {
            if (!result.empty()) {
                result += '/';
            }
            result.append(part);
        }
        start = end + 1;
    }
    return result;
}

namespace {

// True when a symbolic link at `linkPath` (relative, plain) with `target`
// resolves inside the folder, read as a path on its own (a link inside
// that points to another link is checked when that one is made).
bool linkStaysInside(const std::string& linkPath, std::string_view target) {
    // An absolute target is refused whatever it names, since it ignores the folder the link lies
    // in.
    if (target.empty() || target.front() == '/') {
        return false;
    }
    // Depth of the folder holding the link.
    int depth = 0;
    // The link's path is already normalised, so its slashes count its parent folders: "a/b/link"
    // starts at depth 2.
    for (char c : linkPath) {
        depth += c == '/' ? 1 : 0;
    }
    std::size_t start = 0;
    while (start <= target.size()) {
        const std::size_t end = std::min(target.find('/', start), target.size());
        const std::string_view part = target.substr(start, end - start);
        if (part == "..") {
            // Checked at each step, not at the end, so a target that leaves and comes back is
            // refused too. From depth 2, "../../c" goes 1, 0, 1 and passes; "../../../c" reaches
            // -1 and fails.
            if (--depth < 0) {
                return false;
            }
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        start = end + 1;
    }
    return true;
}

// Counts the blocks open to ordinary users, in units of f_frsize. When the query fails the answer
// is the largest number, so unpacking goes ahead without a real space limit instead of being
// refused.
std::uint64_t freeBytesOf(const std::filesystem::path& folder) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) {
        return UINT64_MAX;
    }
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

// libarchive returns null when it has recorded no message, and a std::string must not be built
// from null.
std::string errorText(struct archive* a) {
    const char* text = archive_error_string(a);
    return text != nullptr ? text : "";
}

// The unpacking loop shared by both entry points. The destination's free space is read once,
// before anything is written, so later totals are compared with that first figure and not with
// space already reduced by this run.
ExtractResult extract(struct archive* reader, std::uint64_t packedTotal,
                      const std::filesystem::path& destination, const ExtractLimits& limits,
                      const std::function<void(const ExtractProgress&)>& progress,
                      const std::atomic<bool>* stop) {
    ExtractResult result;
    result.progress.packedTotal = packedTotal;
    const std::uint64_t freeBytes = freeBytesOf(destination);
    // With 10 GB free and 1 GB in reserve, room is 9 GB. With less free than the reserve it is 0,
    // not a wrapped unsigned difference, and the first byte gives NoSpace.
    const std::uint64_t room = freeBytes > limits.reserveBytes ? freeBytes - limits.reserveBytes : 0;
    // The product is capped at the maximum instead of wrapping round to a small limit. The divisor
    // is at least 1, so a maxRatio of 0 does not divide by zero.
    const std::uint64_t ratioCap = packedTotal > UINT64_MAX / std::max<std::uint64_t>(limits.maxRatio, 1)
                                       ? UINT64_MAX
                                       : packedTotal * limits.maxRatio;

    Writer writer(archive_write_disk_new());
    // No ARCHIVE_EXTRACT_PERM: the umask applies and setuid, setgid and
    // sticky bits are dropped; no owner is restored. The secure flags are a
    // second line behind the checks below (the names handed on are absolute,
    // made by joining the checked relative name to the folder).
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    const std::string root = destination.string();
    std::uint64_t reportedBytes = 0;
    // Fills in the error and returns a copy of the shared result, so the counts reached before the
    // failure go back with it.
    auto fail = [&](ExtractError error, std::string entry, std::string detail = {}) {
        result.error = error;
        result.entry = std::move(entry);
        result.detail = std::move(detail);
        return result;
    };
    // Unless forced, the callback runs only when at least 4 MiB more have been unpacked since its
    // last call, so a run of small files is reported together.
    auto report = [&](bool force) {
        // Filter -1 is the one nearest the source, so this is the packed input consumed,
        // comparable with packedTotal. A negative answer is taken as 0.
        result.progress.packedBytes =
            static_cast<std::uint64_t>(std::max<la_int64_t>(archive_filter_bytes(reader, -1), 0));
        if (progress && (force || result.progress.bytes - reportedBytes >= progressStepBytes)) {
            reportedBytes = result.progress.bytes;
            progress(result.progress);
        }
    };
    // Takes the running total, not one entry's size. The order decides which error is named when
    // several limits are passed at once.
    auto overLimits = [&](std::uint64_t bytes) {
        if (bytes > limits.maxUnpackedBytes) {
            return ExtractError::TooLarge;
        }
        if (bytes > room) {
            return ExtractError::NoSpace;
        }
        // The floor spares small archives that simply compress well. With a maxRatio of 100, a 1
        // MB archive has a cap of 100 MB; if the floor were 200 MB, it would be refused only
        // beyond 200 MB.
        if (bytes > limits.ratioFloorBytes && bytes > ratioCap) {
            return ExtractError::Bomb;
        }
        return ExtractError::None;
    };

    std::uint64_t entries = 0;
    for (;;) {
        if (stop != nullptr && stop->load()) {
            return fail(ExtractError::Cancelled, "");
        }
        struct archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader, &entry);
        if (status == ARCHIVE_EOF) {
            break;
        }
        // libarchive's codes fall with severity, so this catches failed and fatal ones and lets
        // warnings through. The later calls are tested in the same way.
        if (status < ARCHIVE_WARN) {
            return fail(ExtractError::Corrupt, "", errorText(reader));
        }
        // Counted before any other check, so folders, links and skipped entries use up the limit
        // as well.
        if (++entries > limits.maxEntries) {
            return fail(ExtractError::TooManyEntries, "");
        }
        // May be null, for instance when the name cannot be converted to the current locale; it
        // then counts as empty and is refused below.
        const char* rawName = archive_entry_pathname(entry);
        const std::string name = rawName != nullptr ? rawName : "";
        const std::string relative = safeRelativePath(name);
        if (relative.empty()) {
            // The top folder itself ("./") is harmless and skipped.
            if (!name.empty() && safeRelativePath(name + "/x") == "x") {
                // Appending "/x" separates the two empty cases: "./" gives ".//x", which reduces
                // to "x", while ".." and "/" still give an empty path and are refused.
                continue;
            }
            return fail(ExtractError::UnsafePath, name);
        }
        const char* hardlink = archive_entry_hardlink(entry);
        const mode_t type = archive_entry_filetype(entry);
        // A hard link is exempt from the type test, since it is judged by the name it links to.
        if (hardlink == nullptr && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
            return fail(ExtractError::SpecialFile, name);
        }
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            // A symbolic link's target is only checked and stays as stored, because it is read
            // relative to the link's own folder.
            if (target == nullptr || !linkStaysInside(relative, target)) {
                return fail(ExtractError::UnsafeLink, name);
            }
        }
        if (hardlink != nullptr) {
            const std::string linked = safeRelativePath(hardlink);
            if (linked.empty()) {
                return fail(ExtractError::UnsafeLink, name);
            }
            // A hard link names another entry counted from the archive's top, so it gets the same
            // prefix as the entry's own path. Left relative, it would be looked up from the
            // process's working directory.
            archive_entry_set_hardlink(entry, (root + "/" + linked).c_str());
        }
        // Refuses an oversized entry before its file is created. With 900 MB unpacked, a declared
        // 200 MB fails a 1000 MB limit at once.
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
            const ExtractError over =
                overLimits(result.progress.bytes + static_cast<std::uint64_t>(archive_entry_size(entry)));
            if (over != ExtractError::None) {
                return fail(over, name);
            }
        }
        // The owner can always read, write and list what is installed, so
        // it can be updated and removed; nothing more than rwx is kept.
        const mode_t perm = archive_entry_perm(entry) & 0777;
        // A file stored as 0444 becomes 0644 and a folder stored as 0555 becomes 0755, before the
        // umask is applied.
        archive_entry_set_perm(entry, type == AE_IFDIR ? (perm | 0700) : (perm | 0600));
        archive_entry_set_pathname(entry, (root + "/" + relative).c_str());

        // The writer creates the entry from the names and mode set above, so those changes must
        // come first.
        if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) {
            return fail(ExtractError::WriteFailed, name, errorText(writer.get()));
        }
        // An unset size may still mean data follows, so such an entry is read to its end; only a
        // known size of 0 skips the loop.
        if (archive_entry_size(entry) > 0 || !archive_entry_size_is_set(entry)) {
            for (;;) {
                // The block belongs to the reader and is valid only until the next read, so it is
                // written within the same turn.
                const void* block = nullptr;
                std::size_t size = 0;
                la_int64_t offset = 0;
                const int read = archive_read_data_block(reader, &block, &size, &offset);
                if (read == ARCHIVE_EOF) {
                    break;
                }
                if (read < ARCHIVE_WARN) {
                    return fail(ExtractError::Corrupt, name, errorText(reader));
                }
                // Counts the bytes really delivered, which catches entries with no declared size
                // or a wrong one. It comes before the write, so the block that passes a limit
                // never reaches the disk.
                result.progress.bytes += size;
                if (const ExtractError over = overLimits(result.progress.bytes); over != ExtractError::None) {
                    return fail(over, name);
                }
                // Checked for each block too, so that cancelling need not wait for the end of a
                // large file.
                if (stop != nullptr && stop->load()) {
                    return fail(ExtractError::Cancelled, name);
                }
                // The offset places the block in the file, which keeps the holes of a sparse file;
                // holes are not counted in bytes.
                if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN) {
                    return fail(ExtractError::WriteFailed, name, errorText(writer.get()));
                }
                report(false);
            }
        }
        if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) {
            return fail(ExtractError::WriteFailed, name, errorText(writer.get()));
        }
        // Counts each entry finished, folders and links included.
        ++result.progress.files;
        report(false);
    }
    // Folder times and modes are set here, after their contents.
    if (archive_write_close(writer.get()) < ARCHIVE_WARN) {
        return fail(ExtractError::WriteFailed, "", errorText(writer.get()));
    }
    // Forced, so the last callback carries the final totals even when less than 4 MiB came since
    // the one before.
    report(true);
    return result;
}

// Names in archives are UTF-8 (or converted to it); libarchive converts
// through the thread's locale, which is set to a UTF-8 one for the call.
class Utf8Locale {
public:
    // uselocale affects only the calling thread, so other threads keep theirs. If the system has
    // no such locale, utf8 is null and the thread's locale stays as it was.
    Utf8Locale() : utf8(::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr))) {
        if (utf8 != static_cast<locale_t>(nullptr)) {
            previous = ::uselocale(utf8);
        }
    }
    // The earlier locale is put back first, because a locale must not be freed while a thread
    // still uses it.
    ~Utf8Locale() {
        if (utf8 != static_cast<locale_t>(nullptr)) {
            ::uselocale(previous);
            ::freelocale(utf8);
        }
    }
    // A copy would free the same locale twice.
    Utf8Locale(const Utf8Locale&) = delete;
    Utf8Locale& operator=(const Utf8Locale&) = delete;

private:
    locale_t utf8;
    locale_t previous = static_cast<locale_t>(nullptr);
};

// Accepts any compression libarchive supports, but only tar and zip as formats; the contents
// decide, not the file's name.
Reader newReader() {
    Reader reader(archive_read_new());
    archive_read_support_filter_all(reader.get());
    archive_read_support_format_tar(reader.get());
    archive_read_support_format_gnutar(reader.get());
    archive_read_support_format_zip(reader.get());
    return reader;
}

}  // namespace

const char* extractErrorText(ExtractError error) {
    switch (error) {
        case ExtractError::None:
            return "Unpacked";
        case ExtractError::CannotOpen:
            return "The archive cannot be opened";
        case ExtractError::Corrupt:
            return "The archive is damaged or incomplete";
        case ExtractError::UnsafePath:
            return "The archive has a file that would land outside its folder";
        case ExtractError::UnsafeLink:
            return "The archive has a link that points outside its folder";
        case ExtractError::SpecialFile:
            return "The archive has a device file, FIFO or socket";
        case ExtractError::TooManyEntries:
            return "The archive has too many files";
        case ExtractError::TooLarge:
            return "The archive unpacks to more than the size allowed";
        case ExtractError::NoSpace:
            return "Not enough free disk space to unpack";
        case ExtractError::Bomb:
            return "The archive unpacks to far more than its size (an archive bomb)";
        case ExtractError::WriteFailed:
            return "Cannot write the unpacked files";
        case ExtractError::Cancelled:
            return "Cancelled";
    }
    // Reached only for a value outside the enumeration. Without a default case, compilers can warn
    // when a new error has no text.
    return "Cannot unpack";
}

// Looks at the name only, and case matters: "a.tar.gz" matches, "a.gz" and "A.ZIP" do not.
bool isArchiveName(const std::string& name) {
    static const char* const extensions[] = {".zip", ".tar",     ".tar.gz", ".tgz",     ".tar.xz",
                                             ".txz", ".tar.bz2", ".tbz2",   ".tar.zst", ".tzst"};
    for (const char* extension : extensions) {
        const std::string_view suffix(extension);
        // The strict comparison refuses a name that is nothing but the extension, such as ".zip",
        // and keeps the subtraction from wrapping.
        if (name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            return true;
        }
    }
    return false;
}

ExtractResult extractArchive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                             const ExtractLimits& limits,
                             const std::function<void(const ExtractProgress&)>& progress,
                             const std::atomic<bool>* stop) {
    // Declared before the reader, so it outlives it and covers the whole unpacking.
    const Utf8Locale locale;
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(archive, error);
    Reader reader = newReader();
    // A size that cannot be read ends the call before the open is tried: the ratio limit and the
    // progress total both depend on it.
    if (error || archive_read_open_filename(reader.get(), archive.c_str(), readBlockBytes) != ARCHIVE_OK) {
        ExtractResult result;
        result.error = ExtractError::CannotOpen;
        result.detail = error ? error.message() : errorText(reader.get());
        return result;
    }
    return extract(reader.get(), size, destination, limits, progress, stop);
}

// The buffer is read throughout the call and must stay unchanged until it returns. This path
// reports no progress and cannot be cancelled.
ExtractResult extractArchiveFromMemory(const void* data, std::size_t size,
                                       const std::filesystem::path& destination,
                                       const ExtractLimits& limits) {
    const Utf8Locale locale;
    Reader reader = newReader();
    if (archive_read_open_memory(reader.get(), data, size) != ARCHIVE_OK) {
        ExtractResult result;
        // There is no file that could fail to open, so a failure here is put down to the data.
        result.error = ExtractError::Corrupt;
        result.detail = errorText(reader.get());
        return result;
    }
    return extract(reader.get(), size, destination, limits, {}, nullptr);
}

}  // namespace library
