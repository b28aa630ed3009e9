// One installed game or asset as the library keeps it: which build of which
// game, where it lies and what to run. Plain values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace library {

// A game left running by an earlier run of the client: which process it is
// (id, group, the system's start time of the process) and since when it runs
// (seconds since the epoch). All zero when none.
struct RunningRecord {
    int pid = 0;
    int group = 0;
    std::uint64_t startTicks = 0;
    std::int64_t since = 0;
    bool empty() const { return pid <= 0; }
};

// The newest build the catalogue was last seen to offer, and its file: the
// library page offers the update from it. Empty build id when none is known.
struct KnownBuild {
    std::string buildId;
    std::string version;
    std::string url;
    std::string fileName;
    std::int64_t size = -1;  // -1 when the catalogue gave none
};

struct LibraryItem {
    // Which build: the catalogue's owner, game and build ids. Each is one
    // checked path component of the install folder.
    std::string owner;
    std::string game;
    std::string buildId;
    // What the pages show.
    std::string name;
    std::string version;
    std::string thumbnail;
    bool asset = false;  // unpacked only: no Play
    // What runs, relative to the install folder; empty until decided.
    std::string program;
    std::vector<std::string> args;
    // Bytes the install folder takes, counted when it was installed.
    std::uint64_t sizeOnDisk = 0;
    // Seconds played in all, and of the last run.
    double playSeconds = 0;
    double lastPlaySeconds = 0;
    // The running game, kept so a later run of the client knows it.
    RunningRecord running;
    KnownBuild latest;
    // Set at start: the install folder is missing ("Not installed").
    bool missing = false;

    // "owner/game", the key of the game's entry (one build installed at once).
    std::string key() const { return owner + "/" + game; }
};

// True for an id that can be one component of a path: not empty, at most
// 128 bytes, no "/", NUL or control byte, not "." or "..", no leading dot.
bool isSafeId(const std::string& id);

}  // namespace library
