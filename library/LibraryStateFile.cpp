/*
 * Turns the library's list into library.json and back, and falls back on the install folders when
 * the file is absent or unreadable. load reads the fields through the bounded helpers and checks
 * the ids before a row becomes a LibraryItem; a thrown exception gives up the whole file, while an
 * unsafe id drops just its row. save builds the entire text in memory before it touches the disk.
 * rebuild writes nothing itself, so a rebuilt list reaches the disk with the next save. The object
 * holds paths and no items, so the caller keeps the list.
 */
#include "library/LibraryStateFile.h"

#include "library/LaunchTarget.h"
#include "platform/Platform.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <system_error>

namespace library {

namespace {

// A field that is absent or not a string reads as "". One of 4097 bytes or more, or with a NUL
// inside, throws, and load then treats the whole file as unreadable rather than shortening the
// text.
std::string boundedString(const nlohmann::json& row, const char* name) {
    const auto found = row.find(name);
    if (found == row.end() || !found->is_string()) {
        return "";
    }
    const std::string& text = found->get_ref<const std::string&>();
    if (text.size() > LibraryStateFile::maxFieldBytes || text.find('\0') != std::string::npos) {
        throw std::runtime_error("field too long");
    }
    return text;
}

// A play time outside [0, 1e12) counts as 0 and does not throw, so a bad number costs that time
// but not the entry.
double boundedSeconds(const nlohmann::json& row, const char* name) {
    const auto found = row.find(name);
    if (found == row.end() || !found->is_number()) {
        return 0;
    }
    const double value = found->get<double>();
    return value >= 0 && value < 1e12 ? value : 0;
}

// A whole number in [0, most]; 0 when absent or of another kind.
std::int64_t boundedInt(const nlohmann::json& row, const char* name, std::int64_t most) {
    const auto found = row.find(name);
    if (found == row.end() || !found->is_number_integer()) {
        return 0;
    }
    // The parser keeps a non-negative number as unsigned. It is compared as unsigned before the
    // cast: 18446744073709551615 read as signed would be -1, here it is simply above `most` and
    // gives 0.
    if (found->is_number_unsigned()) {
        const std::uint64_t value = found->get<std::uint64_t>();
        return value <= static_cast<std::uint64_t>(most) ? static_cast<std::int64_t>(value) : 0;
    }
    const std::int64_t value = found->get<std::int64_t>();
    return value >= 0 && value <= most ? value : 0;
}

// write may take part of the text: of 10000 bytes with 4096 taken, the loop goes on with the
// remaining 5904. An interrupted call is repeated; a count of 0 is a failure, or the loop might
// never end.
bool writeAll(int fd, const std::string& text) {
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t count = ::write(fd, data, left);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        data += count;
        left -= static_cast<std::size_t>(count);
    }
    return true;
}

}  // namespace

bool isSafeId(const std::string& id) {
    if (id.empty() || id.size() > 128 || id == "." || id == ".." || id.front() == '.') {
        return false;
    }
    // The bytes are read as unsigned so that those of a UTF-8 name, 0x80 and up, pass. As signed
    // chars they would be negative and fail the `< 0x20` test.
    for (unsigned char c : id) {
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') {
            return false;
        }
    }
    return true;
}

// `data` is declared first in the class and so initialised first. The other two paths are built
// from the member, since the unnamed rest of the parameter has been moved away by then.
LibraryStateFile::LibraryStateFile(std::filesystem::path dataFolder)
    : data(std::move(dataFolder)), path(data / "library.json"), games(data / "games") {}

// Joins without checking. An id that began with "/" would replace the whole path before it, so the
// ids must have passed isSafeId, as load and rebuild see to.
std::filesystem::path LibraryStateFile::installFolder(const LibraryItem& item) const {
    return games / item.owner / item.game / item.buildId;
}

bool LibraryStateFile::save(const std::vector<LibraryItem>& items) const {
    nlohmann::json rows = nlohmann::json::array();
    for (const LibraryItem& item : items) {
        rows.push_back({{"owner", item.owner},
                        {"game", item.game},
                        {"build_id", item.buildId},
                        {"name", item.name},
                        {"version", item.version},
                        {"thumbnail", item.thumbnail},
                        {"asset", item.asset},
                        {"program", item.program},
                        {"args", item.args},
                        {"size", item.sizeOnDisk},
                        {"play_seconds", item.playSeconds},
                        {"last_play_seconds", item.lastPlaySeconds}});
        // The two optional objects are written only when they hold something; load leaves the
        // defaults when they are absent.
        if (!item.running.empty()) {
            rows.back()["process"] = {{"pid", item.running.pid},
                                      {"group", item.running.group},
                                      {"start_ticks", item.running.startTicks},
                                      {"since", item.running.since}};
        }
        if (!item.latest.buildId.empty()) {
            rows.back()["latest"] = {{"build_id", item.latest.buildId},
                                     {"version", item.latest.version},
                                     {"url", item.latest.url},
                                     {"file_name", item.latest.fileName},
                                     {"size", item.latest.size}};
        }
    }
    const std::string text = nlohmann::json{{"version", 1}, {"items", rows}}.dump(1);
    std::error_code error;
    std::filesystem::create_directories(data, error);
    // The temporary file lies in the same folder as library.json, so the rename stays within one
    // file system and replaces the old file in one step. mkstemp writes the chosen name back into
    // the string.
    std::string temporary = (data / ".library.json.XXXXXX").string();
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        logWarn("LibraryStateFile::save: Cannot write %s", path.string().c_str());
        return false;
    }
    // The bytes are flushed before the rename; otherwise a crash could leave the new name on a
    // file whose contents never reached the disk.
    const bool written = writeAll(fd, text) && ::fsync(fd) == 0;
    // Closed in a statement of its own, so the descriptor is released even when writing failed.
    const bool closed = ::close(fd) == 0;
    // The rename is tried only after a complete write and close. Until it succeeds the old
    // library.json is untouched.
    if (!written || !closed || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        logWarn("LibraryStateFile::save: Cannot write %s", path.string().c_str());
        return false;
    }
    return true;
}

std::vector<LibraryItem> LibraryStateFile::load() const {
    std::error_code error;
    // The link itself is asked about, not its target: a dangling link counts as a file that is
    // there and goes the set-aside way below. With no file at all there is nothing to set aside.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) {
        return rebuild();
    }
    nlohmann::json document;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    // A file over 4194304 bytes, or one whose size cannot be had, is not read. `document` then
    // stays null and fails the object test below, as does the discarded value that parse returns
    // for bad JSON when told not to throw.
    if (!error && size <= maxFileBytes) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        document = nlohmann::json::parse(text.str(), nullptr, false);
    }
    std::vector<LibraryItem> items;
    bool readable = document.is_object() && document.contains("items") && document["items"].is_array() &&
                    document["items"].size() <= maxItems;
    if (readable) {
        // One try around all rows: the first exception abandons the rows already read as well, so
        // a half-read list is never returned.
        try {
            for (const nlohmann::json& row : document["items"]) {
                if (!row.is_object()) {
                    throw std::runtime_error("not an object");
                }
                LibraryItem item;
                item.owner = boundedString(row, "owner");
                item.game = boundedString(row, "game");
                item.buildId = boundedString(row, "build_id");
                item.name = boundedString(row, "name");
                item.version = boundedString(row, "version");
                item.thumbnail = boundedString(row, "thumbnail");
                item.program = boundedString(row, "program");
                // value() throws when "asset" is there but not a boolean, which makes the file
                // unreadable like an overlong string.
                item.asset = row.value("asset", false);
                // More than 64 arguments drop the whole list; within a shorter one, an argument
                // that is too long or no string is left out alone.
                if (const auto args = row.find("args");
                    args != row.end() && args->is_array() && args->size() <= 64) {
                    for (const nlohmann::json& arg : *args) {
                        if (arg.is_string() && arg.get_ref<const std::string&>().size() <= maxFieldBytes) {
                            item.args.push_back(arg.get<std::string>());
                        }
                    }
                }
                if (const auto found = row.find("size"); found != row.end() && found->is_number_unsigned()) {
                    item.sizeOnDisk = found->get<std::uint64_t>();
                }
                item.playSeconds = boundedSeconds(row, "play_seconds");
                item.lastPlaySeconds = boundedSeconds(row, "last_play_seconds");
                if (const auto found = row.find("process"); found != row.end() && found->is_object()) {
                    const nlohmann::json& process = *found;
                    RunningRecord running;
                    // boundedInt gives 0 for a number out of range, so a pid of 3000000000, above
                    // INT32_MAX, fails the test below and the record is ignored. The entry itself
                    // stays.
                    running.pid = boundedInt(process, "pid", INT32_MAX);
                    running.group = boundedInt(process, "group", INT32_MAX);
                    running.startTicks =
                        static_cast<std::uint64_t>(boundedInt(process, "start_ticks", INT64_MAX));
                    running.since = boundedInt(process, "since", INT64_MAX);
                    // A record that cannot name one process is no record.
                    if (running.pid > 1 && running.group > 1 && running.startTicks > 0) {
                        item.running = running;
                    }
                }
                if (const auto found = row.find("latest"); found != row.end() && found->is_object()) {
                    KnownBuild latest;
                    latest.buildId = boundedString(*found, "build_id");
                    latest.version = boundedString(*found, "version");
                    latest.url = boundedString(*found, "url");
                    latest.fileName = boundedString(*found, "file_name");
                    // Unknown (written as -1) unless a size is given.
                    const auto size = found->find("size");
                    // The -1 that save writes is a signed number, so it fails the unsigned test
                    // and comes back as -1 rather than as boundedInt's 0.
                    latest.size = size != found->end() && size->is_number_unsigned()
                                      ? boundedInt(*found, "size", INT64_MAX)
                                      : -1;
                    // An update without a usable id or URL is forgotten; the installed entry is
                    // kept.
                    if (isSafeId(latest.buildId) && !latest.url.empty()) {
                        item.latest = std::move(latest);
                    }
                }
                // An absent id was read as "" and is refused here too. This must come before
                // installFolder, which joins the ids unchecked.
                if (!isSafeId(item.owner) || !isSafeId(item.game) || !isSafeId(item.buildId)) {
                    logWarn("LibraryStateFile::load: Dropping an entry with an unsafe id");
                    continue;
                }
                std::error_code missing;
                // A symbolic link in place of the folder counts as missing, and so does a folder
                // whose status cannot be read.
                item.missing = !std::filesystem::is_directory(
                    std::filesystem::symlink_status(installFolder(item), missing));
                items.push_back(std::move(item));
            }
        } catch (const std::exception&) {
            readable = false;
        }
    }
    if (readable) {
        return items;
    }
    // Kept for a person to look at; the folders say what is installed.
    const std::filesystem::path aside =
        data /
        ("library.json.corrupt-" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                      std::chrono::system_clock::now().time_since_epoch())
                                                      .count()));
    // A failed rename does not stop the rebuild.
    std::filesystem::rename(path, aside, error);
    logWarn("LibraryStateFile::load: %s cannot be read; set aside as %s, rebuilding from the folders",
            path.string().c_str(), aside.filename().string().c_str());
    return rebuild();
}

// Walks games/owner/game/build and makes one item per game. Folders cannot tell the version,
// thumbnail, play times or a running process, so those keep their defaults.
std::vector<LibraryItem> LibraryStateFile::rebuild() const {
    std::vector<LibraryItem> items;
    std::error_code error;
    // A folder that cannot be opened gives an empty list. Links are left out, so the walk stays
    // inside the games folder.
    auto folders = [&](const std::filesystem::path& parent) {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(parent, error)) {
            const std::string name = entry.path().filename().string();
            if (isSafeId(name) && !entry.is_symlink(error) && entry.is_directory(error)) {
                names.push_back(name);
            }
        }
        // Directory order is arbitrary; sorting makes the result repeatable and decides which
        // build is last. The order is by bytes: of "10" and "9", "9" is last.
        std::sort(names.begin(), names.end());
        return names;
    };
    for (const std::string& owner : folders(games)) {
        for (const std::string& game : folders(games / owner)) {
            const std::vector<std::string> builds = folders(games / owner / game);
            // Keeps the list within the count that load accepts.
            if (builds.empty() || items.size() >= maxItems) {
                continue;
            }
            // One build per game; with several, the last by name.
            LibraryItem item;
            item.owner = owner;
            item.game = game;
            item.buildId = builds.back();
            item.name = game;
            // Needs the three ids set above, since the install folder is made from them.
            const LaunchTarget target = findLaunchTarget(installFolder(item));
            item.program = target.program;
            item.args = target.args;
            // An asset is a folder with an error and no candidates to run. With candidates the
            // item stays a game even though an error was given.
            item.asset = !target.error.empty() && target.candidates.empty();
            items.push_back(std::move(item));
        }
    }
    return items;
}

}  // namespace library
