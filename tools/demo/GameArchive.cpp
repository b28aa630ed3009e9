/*
 * Builds a small .tar.gz wholly in memory. The kind picks a list of paths, contents and
 * permissions, which libarchive packs and passes through appendTo into one string. Fixed entry
 * times, a gzip header without a time and a fixed file order keep the bytes equal for equal
 * arguments.
 */
#include "GameArchive.h"

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>
#include <utility>
#include <vector>

namespace demo {

namespace {

// Every entry's time, so the bytes do not change from run to run.
constexpr time_t kEntryTime = 1704067200;  // 2024-01-01

std::string gameScript(const std::string& version, const std::string& role) {
    // The sleep runs in the background because a shell handles a trap only after its foreground
    // command ends, whereas a signal interrupts wait at once. TERM therefore stops the script
    // without waiting out the second.
    return "#!/bin/sh\n"
           "# Orbalune demo " +
           role + " " + version +
           ": writes a marker file named by its first\n"
           "# argument in the folder it runs in, then waits until it is stopped.\n"
           "marker=\"${1:-started.marker}\"\n"
           "echo \"" +
           role + " " + version +
           " running as $$\" > \"$marker\"\n"
           "echo \"Started " +
           role + " " + version +
           "\"\n"
           "trap 'echo \"Stopped\"; exit 0' TERM INT\n"
           "while :; do sleep 1 & wait $!; done\n";
}

struct File {
    std::string path;
    std::string content;
    int perm;
};

// The data pointer is the string given to archive_write_open. Returning the full length tells
// libarchive that the whole buffer was taken.
la_ssize_t appendTo(struct archive*, void* data, const void* buffer, size_t length) {
    static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
}

}  // namespace

std::string makeGameArchive(GameArchiveKind kind, const std::string& version) {
    std::vector<File> files;
    const std::string readme = "Orbalune demo build " + version + ".\n";
    switch (kind) {
        case GameArchiveKind::WithLaunchFile:
            files = {
                {"orbalune.json", "{\"launch\": \"bin/start.sh\", \"args\": [\"started.marker\"]}\n", 0644},
                {"bin/start.sh", gameScript(version, "game"), 0755},
                {"data/README.txt", readme, 0644}};
            break;
        case GameArchiveKind::SingleProgram:
            files = {{"game.sh", gameScript(version, "game"), 0755}, {"README.txt", readme, 0644}};
            break;
        case GameArchiveKind::TwoPrograms:
            files = {{"game.sh", gameScript(version, "game"), 0755},
                     {"editor.sh", gameScript(version, "editor"), 0755},
                     {"README.txt", readme, 0644}};
            break;
        case GameArchiveKind::AssetPack:
            files = {{"models/tree-oak.obj", "o tree_oak\nv 0 0 0\nv 0 1 0\nv 1 0 0\nf 1 2 3\n", 0644},
                     {"models/rock.obj", "o rock\nv 0 0 0\nv 0 1 1\nv 1 0 1\nf 1 2 3\n", 0644},
                     {"LICENSE.txt", "CC0: free for any use.\n", 0644},
                     {"README.txt", "Orbalune demo asset pack " + version + ".\n", 0644}};
            break;
    }
    // The writer holds a pointer to this string until it is closed, so it must outlive the writer.
    std::string bytes;
    struct archive* writer = archive_write_new();
    archive_write_set_format_pax_restricted(writer);
    archive_write_add_filter_gzip(writer);
    // No time in the gzip header either.
    archive_write_set_options(writer, "gzip:!timestamp");
    // A last block size of 1 means no padding, so the archive ends where the gzip data ends.
    archive_write_set_bytes_in_last_block(writer, 1);
    if (archive_write_open(writer, &bytes, nullptr, appendTo, nullptr) != ARCHIVE_OK) {
        archive_write_free(writer);
        throw std::runtime_error("makeGameArchive: cannot open the writer");
    }
    for (const File& file : files) {
        struct archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, file.path.c_str());
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, static_cast<mode_t>(file.perm));
        // The tar header comes before the content and states its length, so the size must be set
        // before the header is written and must equal the bytes that follow.
        archive_entry_set_size(entry, static_cast<la_int64_t>(file.content.size()));
        archive_entry_set_mtime(entry, kEntryTime, 0);
        archive_write_header(writer, entry);
        archive_write_data(writer, file.content.data(), file.content.size());
        archive_entry_free(entry);
    }
    // Closing writes the end of the tar and the gzip trailer through appendTo, so the string is
    // complete only after this call.
    archive_write_close(writer);
    archive_write_free(writer);
    return bytes;
}

}  // namespace demo
