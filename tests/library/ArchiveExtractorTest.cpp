// Unpacking hostile archives: each case is an archive made here with
// libarchive's writer, unpacked into a folder inside a test folder; after
// every case nothing outside the install folder has changed.
#include "library/ArchiveExtractor.h"
#include "support/TempDir.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <locale.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using library::ExtractError;
using library::ExtractLimits;

// Builds small tar and zip archives from lists of entries, unpacks them and checks both the
// reported error and the disk around the install folder. Entry lists go through writeArchive into
// one archive file, extractArchive unpacks that file into the install folder, and snapshot records
// what lies around it. The archive sits inside the recorded area, so it has to be written before
// the first snapshot is taken. Cases within a test share one fixture, so each case empties the
// install folder before it starts.
struct Entry {
    Entry(std::string path, mode_t type = AE_IFREG, mode_t perm = 0644, std::string data = {},
          std::string symlink = {}, std::string hardlink = {})
        : path(std::move(path)),
          type(type),
          perm(perm),
          data(std::move(data)),
          symlink(std::move(symlink)),
          hardlink(std::move(hardlink)) {}

    std::string path;
    mode_t type;
    mode_t perm;
    std::string data;
    std::string symlink;   // for AE_IFLNK
    std::string hardlink;  // a hard link to this path
};

// The tar kinds differ only in their compression filter; Zip is a format of its own and gets no
// filter.
enum class Kind { TarGz, TarXz, TarZst, Zip };

// Writes the entries as an archive of `kind` to `file`.
void writeArchive(const fs::path& file, Kind kind, const std::vector<Entry>& entries) {
    // Names are UTF-8, as the client reads them.
    const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    // uselocale changes the locale of the calling thread only and returns the one it replaces,
    // which is kept so that it can be put back.
    const locale_t previous = ::uselocale(utf8);
    // Puts the locale back on every way out, including the early return of a failed ASSERT. The
    // order matters: a locale must not be freed while the thread still uses it.
    struct Restore {
        locale_t previous, utf8;
        ~Restore() {
            ::uselocale(previous);
            ::freelocale(utf8);
        }
    } restore{previous, utf8};
    struct archive* writer = archive_write_new();
    switch (kind) {
        case Kind::TarGz:
            // Pax headers can carry names that a plain ustar header cannot, such as the non-ASCII
            // file name in the unpacking test.
            archive_write_set_format_pax_restricted(writer);
            archive_write_add_filter_gzip(writer);
            break;
        case Kind::TarXz:
            archive_write_set_format_pax_restricted(writer);
            archive_write_add_filter_xz(writer);
            break;
        case Kind::TarZst:
            archive_write_set_format_pax_restricted(writer);
            archive_write_add_filter_zstd(writer);
            break;
        case Kind::Zip:
            archive_write_set_format_zip(writer);
            break;
    }
    ASSERT_EQ(archive_write_open_filename(writer, file.c_str()), ARCHIVE_OK) << archive_error_string(writer);
    for (const Entry& e : entries) {
        struct archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_filetype(entry, e.type);
        archive_entry_set_perm(entry, e.perm);
        if (!e.symlink.empty()) {
            archive_entry_set_symlink(entry, e.symlink.c_str());
        }
        // The link target makes this entry a hard link, whatever its file type says, so hard link
        // cases pass AE_IFREG and no data.
        if (!e.hardlink.empty()) {
            archive_entry_set_hardlink(entry, e.hardlink.c_str());
        }
        // The size belongs to the entry's header, so it has to be set before archive_write_header;
        // the data that follows must match it.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        ASSERT_EQ(archive_write_header(writer, entry), ARCHIVE_OK) << e.path << archive_error_string(writer);
        if (!e.data.empty()) {
            archive_write_data(writer, e.data.data(), e.data.size());
        }
        archive_entry_free(entry);
    }
    // Closing flushes the compressor and writes the end of the archive, so the file is complete
    // when the function returns.
    archive_write_close(writer);
    archive_write_free(writer);
}

// Every path under `root` with its size, except those under `skip`.
std::set<std::string> snapshot(const fs::path& root, const fs::path& skip) {
    std::set<std::string> paths;
    // The iterator does not follow links to folders by default, so a link is listed as itself and
    // the walk stays under root.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path() == skip) {
            // Without this the next ++ would still descend into the skipped folder, because
            // continue alone leaves out just the folder's own entry.
            it.disable_recursion_pending();
            continue;
        }
        // The status of the entry itself, not of a link's target: a link is recorded with "-" even
        // when it dangles. The regular file keep.txt, holding "untouched", is recorded with ":9".
        const auto status = fs::symlink_status(it->path());
        paths.insert(it->path().string() + ":" +
                     (fs::is_regular_file(status) ? std::to_string(fs::file_size(it->path())) : "-"));
    }
    return paths;
}

// The install folder lies two levels below the test folder, so "../../outside" seen from it is the
// real folder `outside`. An escape therefore lands where snapshot sees it, still within the
// temporary folder.
class ArchiveExtractorTest : public testing::Test {
protected:
    ArchiveExtractorTest() {
        fs::create_directories(box / "install");
        fs::create_directories(outside);
        // The temporary stream closes at the end of the statement, so the text is on disk before a
        // snapshot reads the file's size.
        std::ofstream(outside / "keep.txt") << "untouched";
    }

    // Declared first because the paths below are built from it in declaration order; all of them
    // are ready when the constructor's body runs.
    const TempDir folder;
    const fs::path box = folder.path() / "box";
    const fs::path install = box / "install";
    const fs::path outside = folder.path() / "outside";
    // One name serves every Kind, so it gives the extractor no hint of the format.
    const fs::path archive = folder.path() / "build.archive";
};

TEST_F(ArchiveExtractorTest, RefusesHostileArchivesAndWritesNothingOutside) {
    const std::string abs = (outside / "planted").string();
    const std::string zeros(4 << 20, '\0');
    struct Case {
        const char* name;
        Kind kind;
        std::vector<Entry> entries;
        ExtractLimits limits;
        ExtractError expected;
    };
    // Three entries are allowed and the case that uses this limit holds four, so it is one over.
    ExtractLimits small;
    small.maxEntries = 3;
    ExtractLimits tiny;
    tiny.maxUnpackedBytes = 1000;
    // The case unpacks 4 << 20 = 4194304 zero bytes, above the floor of 1 << 20 = 1048576. Xz
    // packs them into far less than a tenth of their size, so the ratio passes 10.
    ExtractLimits bomb;
    bomb.maxRatio = 10;
    bomb.ratioFloorBytes = 1 << 20;
    // No disk has this much room to keep free, so even a file of one byte must be refused. Half
    // the maximum also leaves room to add a size without wrapping round.
    ExtractLimits full;
    full.reserveBytes = UINT64_MAX / 2;
    // Paths resolve from box/install: "a/../../x" ends at box/x, and the target "../../../outside"
    // of a/link climbs past install and box to the test folder. In the row with "link/file" the
    // link to "sub" is harmless in itself, so the expected error comes from writing through it and
    // not from the link.
    const std::vector<Case> cases = {
        {"absolute path", Kind::TarGz, {{abs, AE_IFREG, 0644, "x"}}, {}, ExtractError::UnsafePath},
        {"dot-dot",
         Kind::TarGz,
         {{"../../outside/planted", AE_IFREG, 0644, "x"}},
         {},
         ExtractError::UnsafePath},
        {"dot-dot inside", Kind::TarGz, {{"a/../../x", AE_IFREG, 0644, "x"}}, {}, ExtractError::UnsafePath},
        {"dot-dot in a zip", Kind::Zip, {{"../x", AE_IFREG, 0644, "x"}}, {}, ExtractError::UnsafePath},
        {"symlink to an absolute path",
         Kind::TarGz,
         {{"link", AE_IFLNK, 0777, "", outside.string()}},
         {},
         ExtractError::UnsafeLink},
        {"symlink climbing out",
         Kind::TarGz,
         {{"a/link", AE_IFLNK, 0777, "", "../../../outside"}},
         {},
         ExtractError::UnsafeLink},
        {"symlink then a file through it",
         Kind::TarGz,
         {{"sub", AE_IFDIR, 0755}, {"link", AE_IFLNK, 0777, "", "sub"}, {"link/file", AE_IFREG, 0644, "x"}},
         {},
         ExtractError::WriteFailed},
        {"hard link to an absolute path",
         Kind::TarGz,
         {{"h", AE_IFREG, 0644, "", "", (outside / "keep.txt").string()}},
         {},
         ExtractError::UnsafeLink},
        {"hard link climbing out",
         Kind::TarGz,
         {{"h", AE_IFREG, 0644, "", "", "../../outside/keep.txt"}},
         {},
         ExtractError::UnsafeLink},
        {"character device", Kind::TarGz, {{"tty", AE_IFCHR, 0666}}, {}, ExtractError::SpecialFile},
        {"block device", Kind::TarGz, {{"disk", AE_IFBLK, 0666}}, {}, ExtractError::SpecialFile},
        {"fifo", Kind::TarGz, {{"pipe", AE_IFIFO, 0644}}, {}, ExtractError::SpecialFile},
        // Sockets: no tar or zip writer makes one; the reader refuses them as above.
        {"too many entries",
         Kind::TarZst,
         {{"1", AE_IFREG, 0644, "a"},
          {"2", AE_IFREG, 0644, "b"},
          {"3", AE_IFREG, 0644, "c"},
          {"4", AE_IFREG, 0644, "d"}},
         small,
         ExtractError::TooManyEntries},
        {"too large",
         Kind::TarGz,
         {{"big", AE_IFREG, 0644, std::string(2000, 'x')}},
         tiny,
         ExtractError::TooLarge},
        {"too large in a zip",
         Kind::Zip,
         {{"big", AE_IFREG, 0644, std::string(2000, 'x')}},
         tiny,
         ExtractError::TooLarge},
        {"archive bomb", Kind::TarXz, {{"zeros", AE_IFREG, 0644, zeros}}, bomb, ExtractError::Bomb},
        {"no free space", Kind::TarGz, {{"f", AE_IFREG, 0644, "x"}}, full, ExtractError::NoSpace},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(install);
        fs::create_directories(install);
        writeArchive(archive, c.kind, c.entries);
        // Taken after the archive is written, since the archive is part of the snapshot and
        // changes with each case.
        const std::set<std::string> before = snapshot(folder.path(), install);
        const library::ExtractResult result = library::extractArchive(archive, install, c.limits);
        EXPECT_EQ(result.error, c.expected)
            << static_cast<int>(result.error) << " " << result.entry << " " << result.detail;
        EXPECT_EQ(snapshot(folder.path(), install), before);
        // symlink_status also notices a planted link that leads nowhere, which a plain exists on
        // the path would report as absent.
        EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "planted")));
    }
}

TEST_F(ArchiveExtractorTest, BrokenArchivesFailCleanly) {
    writeArchive(
        archive, Kind::TarGz,
        {{"game/run.sh", AE_IFREG, 0755, std::string(300000, 'r')}, {"game/data", AE_IFREG, 0644, "d"}});
    std::string bytes;
    {
        // The block closes the stream before the loop below overwrites the same file.
        std::ifstream in(archive, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"truncated", bytes.substr(0, bytes.size() / 2)},
        {"garbage", std::string(5000, '\x5a')},
        {"empty", ""},
        {"flipped bytes",
         [&] {
             std::string damaged = bytes;
             // Inverts the bytes at 40, 137, 234 and so on. Starting at 40 leaves the gzip
             // signature at the front intact, so the damage falls behind it.
             for (std::size_t i = 40; i < damaged.size(); i += 97) {
                 damaged[i] = static_cast<char>(~damaged[i]);
             }
             return damaged;
         }()},
    };
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        fs::remove_all(install);
        fs::create_directories(install);
        std::ofstream(archive, std::ios::binary | std::ios::trunc) << content;
        const std::set<std::string> before = snapshot(folder.path(), install);
        const library::ExtractResult result = library::extractArchive(archive, install, {});
        // This also covers the empty file, which must count as a failure and not as an archive
        // with no entries.
        EXPECT_FALSE(result.ok());
        EXPECT_TRUE(result.error == ExtractError::Corrupt || result.error == ExtractError::CannotOpen)
            << static_cast<int>(result.error) << " " << result.entry << " " << result.detail;
        EXPECT_EQ(snapshot(folder.path(), install), before);
    }
}

TEST_F(ArchiveExtractorTest, UnpacksFilesFoldersAndInnerLinksWithSafeModes) {
    // The mask can only be read by setting it: this call returns the old value while setting 022,
    // and the next one puts the old value back.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    for (Kind kind : {Kind::TarGz, Kind::Zip}) {
        fs::remove_all(install);
        fs::create_directories(install);
        writeArchive(archive, kind,
                     {{"./", AE_IFDIR, 0755},
                      {"game", AE_IFDIR, 0500},
                      {"game/run.sh", AE_IFREG, 04755, "#!/bin/sh\n"},
                      {"game/shared", AE_IFREG, 02775, "s"},
                      {"game/Ŝpiel データ.txt", AE_IFREG, 0644, "unicode"},
                      {"latest", AE_IFLNK, 0777, "", "game/run.sh"},
                      {"game/same", AE_IFREG, 0644, "", "", "game/shared"}});
        const library::ExtractResult result = library::extractArchive(archive, install, {});
        ASSERT_TRUE(result.ok()) << static_cast<int>(result.error) << " " << result.entry << " "
                                 << result.detail;
        struct stat info {};
        ASSERT_EQ(::stat((install / "game/run.sh").c_str(), &info), 0);
        // The entry was stored as 04755, so the set-user-id bit has to be gone. With a mask of 022
        // the result is 0755, with 077 it is 0700.
        EXPECT_EQ(info.st_mode & 07777, 0755 & ~mask);
        ASSERT_EQ(::stat((install / "game/shared").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07000, 0);
        // The owner keeps rwx on folders, so an update or uninstall can remove them.
        ASSERT_EQ(::stat((install / "game").c_str(), &info), 0);
        // The archive stores this folder as 0500, without write permission, and then puts files
        // into it.
        EXPECT_EQ(info.st_mode & 0700, 0700);
        EXPECT_TRUE(fs::exists(install / "game/Ŝpiel データ.txt"));
        if (kind != Kind::Zip) {
            EXPECT_EQ(fs::read_symlink(install / "latest"), "game/run.sh");
            // Compares the identity of the files on disk, so a separate copy with the same
            // contents would not pass.
            EXPECT_TRUE(fs::equivalent(install / "game/same", install / "game/shared"));
        }
        // The five are run.sh, shared, the file with the Unicode name, latest and same; the two
        // folder entries are not needed to reach the number.
        EXPECT_GE(result.progress.files, 5u);
    }
}

TEST(ArchiveNamesTest, KnowsTheArchiveKinds) {
    for (const char* name : {"a.zip", "a.tar.gz", "a.tgz", "a.tar.xz", "a.tar.bz2", "a.tar.zst", "a.tar"}) {
        EXPECT_TRUE(library::isArchiveName(name)) << name;
    }
    // A suffix with nothing before it, ".zip", is no archive name, and neither is the word without
    // its dot.
    for (const char* name : {"game", "game.sh", "game.AppImage", ".zip", "zip"}) {
        EXPECT_FALSE(library::isArchiveName(name)) << name;
    }
}

}  // namespace
