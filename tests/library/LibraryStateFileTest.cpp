// library.json as the client finds it at start: written by an earlier run,
// damaged, planted with unsafe ids or left behind by removed folders; and
// the removal of an install folder holding a link to a folder outside.
#include "api/Build.h"
#include "api/GameFile.h"
#include "library/Library.h"
#include "library/LibraryStateFile.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

// Exercises the saved library list and the Library built on it, using real folders and real child
// processes. Each test that touches the disk has its own data folder, with builds under
// games/owner/game/build and the list in library.json. A restart is acted out by destroying one
// Library and building another on the same folder, so that what the second knows has come from
// disk. Results of background work show up through update(), which the tests call repeatedly until
// a condition holds or twenty seconds pass. The last test needs no disk and checks which download
// is chosen for the machine.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using library::LibraryItem;
using library::LibraryStateFile;

// The fixed values are those the round-trip test reads back, and "run.sh" matches the program that
// makeBuild creates. The missing flag is left alone, because load is expected to work it out from
// the folders.
LibraryItem itemOf(const std::string& owner, const std::string& game, const std::string& build) {
    LibraryItem item;
    item.owner = owner;
    item.game = game;
    item.buildId = build;
    item.name = "Ŝtarfall データ";
    item.version = "1.0";
    item.program = "run.sh";
    item.args = {"--fullscreen"};
    item.playSeconds = 75;
    return item;
}

// The stream is a temporary, closed before the permissions are set. That also matters for starting
// the script, as Linux refuses to execute a file that is still open for writing.
void makeBuild(const fs::path& folder) {
    fs::create_directories(folder);
    std::ofstream(folder / "run.sh") << "#!/bin/sh\n";
    fs::permissions(folder / "run.sh", fs::perms::owner_all);
}

TEST(LibraryStateFileTest, KeepsItemsAcrossRunsAndMarksMissingFolders) {
    const TempDir data;
    const LibraryStateFile file(data.path());
    // Only the first of the two saved items gets a folder, so the second must come back marked as
    // missing.
    makeBuild(data.path() / "games/aurora/starfall/b101");
    ASSERT_TRUE(file.save({itemOf("aurora", "starfall", "b101"), itemOf("aurora", "gone", "b7")}));
    // A fresh object does the loading, so the values cannot come from anything the saving object
    // remembers.
    const std::vector<LibraryItem> items = LibraryStateFile(data.path()).load();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].name, "Ŝtarfall データ");
    EXPECT_EQ(items[0].args, std::vector<std::string>{"--fullscreen"});
    EXPECT_EQ(items[0].playSeconds, 75);
    EXPECT_FALSE(items[0].missing);
    EXPECT_TRUE(items[1].missing);
    // Written through a temporary file: nothing else is left in the folder.
    std::size_t files = 0;
    // Only regular files count, which leaves out the games folder. A leftover temporary file
    // beside library.json would make the count 2.
    for (const auto& entry : fs::directory_iterator(data.path())) {
        files += entry.is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(files, 1u);
}

TEST(LibraryStateFileTest, DamagedFilesAreSetAsideAndTheListRebuilt) {
    const std::string valid =
        R"({"version":1,"items":[{"owner":"aurora","game":"starfall","build_id":"b101"}]})";
    struct Case {
        const char* name;
        std::string text;
        bool setAside;
        std::size_t items;
    };
    // The rows that set the file aside still expect one item, since the build folder on disk is
    // enough to rebuild the list. In the last row three of the four records have ids that would
    // climb or split the path; they are dropped one by one, and the readable file stays in place.
    const std::vector<Case> cases = {
        {"valid", valid, false, 1},
        {"not JSON", "{\"items\": [", true, 1},
        {"wrong shape", R"({"items": {"a": 1}})", true, 1},
        {"a row that is no object", R"({"items": [1]})", true, 1},
        {"a field too long",
         R"({"items":[{"owner":"aurora","game":"starfall","build_id":"b101","name":")" +
             std::string(5000, 'n') + R"("}]})",
         true, 1},
        {"larger than allowed", std::string(LibraryStateFile::maxFileBytes + 1, ' '), true, 1},
        // Ids that would leave the games folder are dropped, the rest stays.
        {"unsafe ids",
         R"({"items":[{"owner":"..","game":"x","build_id":"y"},{"owner":"a/b","game":"x","build_id":"y"},)"
         R"({"owner":"aurora","game":"starfall","build_id":"../../.."},)"
         R"({"owner":"aurora","game":"starfall","build_id":"b101"}]})",
         false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so a file set aside by one case is not found by the next.
        const TempDir data;
        makeBuild(data.path() / "games/aurora/starfall/b101");
        std::ofstream(data.path() / "library.json", std::ios::binary) << c.text;
        const std::vector<LibraryItem> items = LibraryStateFile(data.path()).load();
        EXPECT_EQ(items.size(), c.items);
        // Keeps a wrong count from turning into an access past the end of an empty list.
        if (!items.empty()) {
            EXPECT_EQ(items[0].key(), "aurora/starfall");
            EXPECT_EQ(items[0].buildId, "b101");
            EXPECT_FALSE(items[0].missing);
        }
        bool asideFound = false;
        for (const auto& entry : fs::directory_iterator(data.path())) {
            // rfind with position 0 can only match at the start, so this asks whether the name
            // begins with the prefix, whatever follows it.
            asideFound =
                asideFound || entry.path().filename().string().rfind("library.json.corrupt-", 0) == 0;
        }
        EXPECT_EQ(asideFound, c.setAside);
        // Setting aside moves the file away, and load alone does not write a new one in its place.
        EXPECT_EQ(fs::exists(data.path() / "library.json"), !c.setAside);
    }
}

TEST(LibraryTest, UninstallRemovesALinkAsALinkAndLeavesItsTargetAlone) {
    const TempDir data;
    const fs::path build = data.path() / "games/aurora/starfall/b101";
    makeBuild(build);
    const fs::path outside = data.path() / "precious";
    fs::create_directories(outside);
    std::ofstream(outside / "save.dat") << "keep me";
    // The link sits inside the folder to be removed and leads to a folder beside the games. A
    // removal that followed it would delete save.dat.
    fs::create_directory_symlink(outside, build / "saves");
    ASSERT_TRUE(LibraryStateFile(data.path()).save({itemOf("aurora", "starfall", "b101")}));

    library::Library::Settings settings;
    settings.dataFolder = data.path();
    library::Library library(settings, nullptr);
    ASSERT_NE(library.find("aurora", "starfall"), nullptr);
    // True here means only that the removal was accepted; the item stays listed until update() has
    // taken in the result.
    ASSERT_TRUE(library.uninstall("aurora", "starfall"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (library.find("aurora", "starfall") != nullptr && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        library.update();
    }
    EXPECT_EQ(library.find("aurora", "starfall"), nullptr);
    // Looks at the path itself, so even a dangling link left under this name would count as still
    // there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(build)));
    EXPECT_TRUE(fs::exists(outside / "save.dat"));
}

}  // namespace

namespace {

// Runs the library's frame work until `done` holds; false after twenty
// seconds.
bool updateUntil(library::Library& library, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The condition is tested before the deadline and before the first update, so one that already
    // holds returns at once without running any frame work.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        library.update();
    }
    return true;
}

// A game left running when the client closed is running again for the next
// run (library.json keeps its process), Stop ends it; a record whose process
// id now names another program is dropped and that program left alone.
TEST(LibraryTest, AGameLeftRunningIsKnownAfterARestart) {
    const TempDir data;
    const fs::path build = data.path() / "games/aurora/starfall/b101";
    fs::create_directories(build);
    // The sleep runs in the background because a shell runs a trap only after its foreground
    // command ends, while wait is interrupted at once. SIGTERM therefore ends the script without
    // up to a second's delay.
    std::ofstream(build / "run.sh") << "#!/bin/sh\necho \"$$\" > started.marker\n"
                                       "trap 'exit 0' TERM\nwhile :; do sleep 1 & wait $!; done\n";
    fs::permissions(build / "run.sh", fs::perms::owner_all);
    LibraryItem item = itemOf("aurora", "starfall", "b101");
    item.args.clear();
    ASSERT_TRUE(LibraryStateFile(data.path()).save({item}));
    library::Library::Settings settings;
    settings.dataFolder = data.path();

    // The end reaches the library a moment after the watcher let go of it.
    const auto ended = [](const library::Library& library) {
        // The activity can be null, so it is checked before lastExit is read. Both halves are
        // needed: the game may no longer be running while its exit is still on the way.
        const library::GameActivity* activity = library.activity("aurora", "starfall");
        return !library.isRunning("aurora", "starfall") && activity != nullptr && activity->lastExit;
    };
    // Declared outside the block because the id is still needed after the first library is gone,
    // to compare it with the record and to reap the process.
    pid_t group = -1;
    {
        library::Library first(settings, nullptr);
        ASSERT_TRUE(first.play("aurora", "starfall"));
        group = first.processGroup("aurora", "starfall");
        // The marker shows that the script is really running before the library is destroyed
        // without a stop.
        ASSERT_TRUE(updateUntil(first, [&] { return fs::exists(build / "started.marker"); }));
    }
    const std::vector<LibraryItem> kept = LibraryStateFile(data.path()).load();
    ASSERT_EQ(kept.size(), 1u);
    // The game leads its own process group, so its process id and group id are the same number.
    EXPECT_EQ(kept[0].running.pid, group);
    EXPECT_EQ(kept[0].running.group, group);
    // The start time is what ties the record to this process, since an id alone can be given out
    // again.
    EXPECT_EQ(kept[0].running.startTicks, library::processStartTicks(group));
    {
        library::Library second(settings, nullptr);
        EXPECT_TRUE(second.isRunning("aurora", "starfall"));
        EXPECT_FALSE(second.uninstall("aurora", "starfall")) << "not while it runs";
        second.stop("aurora", "starfall");
        ASSERT_TRUE(updateUntil(second, [&] { return ended(second); }));
        const library::GameActivity* activity = second.activity("aurora", "starfall");
        ASSERT_NE(activity, nullptr);
        ASSERT_TRUE(activity->lastExit);
        // An end that was asked for through stop does not count as a failure.
        EXPECT_FALSE(activity->lastExit->failed());
    }
    // The game was this test's child; the system reaps it for a real client.
    int status = 0;
    // The process stays this test's child even while the second library watches it, so its exit
    // status is still here to collect.
    ASSERT_EQ(::waitpid(group, &status, 0), group);
    EXPECT_TRUE(LibraryStateFile(data.path()).load().at(0).running.empty());

    // A stranger now has the id the record names: a later start time.
    pid_t stranger = -1;
    const std::string sleeper = "/bin/sleep";
    // Thirty seconds is far longer than the checks normally need, and it bounds the life of the
    // process if nothing ends it sooner.
    char* argv[] = {const_cast<char*>(sleeper.c_str()), const_cast<char*>("30"), nullptr};
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Group 0 makes the child the leader of a new group named by its own id. The record below can
    // then be right in both id and group and differ in the start time alone.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    const int spawned = ::posix_spawn(&stranger, sleeper.c_str(), nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    ASSERT_EQ(spawned, 0);
    // A failed ASSERT leaves the test early; the destructor then still kills and reaps the child.
    struct Reaper {
        pid_t pid;
        bool reaped = false;
        ~Reaper() {
            if (!reaped && ::kill(pid, SIGKILL) == 0) {
                ::waitpid(pid, nullptr, 0);
            }
        }
    } reaper{stranger};
    const std::optional<unsigned long long> ticks = library::processStartTicks(stranger);
    ASSERT_TRUE(ticks);
    // One tick less than the real start time is enough to make this the record of another process.
    item.running = {stranger, stranger, *ticks - 1, 1};
    ASSERT_TRUE(LibraryStateFile(data.path()).save({item}));
    {
        library::Library third(settings, nullptr);
        EXPECT_FALSE(third.isRunning("aurora", "starfall"));
        // Nothing is running for this game yet, so this stop must reach no process, least of all
        // the one the stale record names.
        third.stop("aurora", "starfall");
        EXPECT_TRUE(third.play("aurora", "starfall")) << "Play starts the game anew";
        third.stop("aurora", "starfall");
        ASSERT_TRUE(updateUntil(third, [&] { return ended(third); }));
    }
    // Read once the library is gone: its saves are written in the background.
    EXPECT_TRUE(LibraryStateFile(data.path()).load().at(0).running.empty());
    // With WNOHANG a result of 0 means that the child exists and has not ended. This has to be
    // asked before the test kills it on the next line.
    EXPECT_EQ(::waitpid(stranger, &status, WNOHANG), 0) << "the stranger was never signalled";
    ::kill(stranger, SIGKILL);
    ASSERT_EQ(::waitpid(stranger, &status, 0), stranger);
    // Once reaped, the id may be given to another process, so the destructor must not signal it
    // any more.
    reaper.reaped = true;
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    // Collects children that have ended but were not waited for; it stops at 0, when the rest
    // still run, or at -1, when there are none.
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
}

// The newest build a game's page saw is kept for the library page, across
// runs; installing it is an update like the page's.
TEST(LibraryTest, ANewerBuildSeenOnTheGamesPageIsKept) {
    const TempDir data;
    makeBuild(data.path() / "games/aurora/starfall/b101");
    ASSERT_TRUE(LibraryStateFile(data.path()).save({itemOf("aurora", "starfall", "b101")}));
    library::Library::Settings settings;
    settings.dataFolder = data.path();
    library::KnownBuild newer;
    newer.buildId = "b102";
    newer.version = "1.1 ベータ";
    newer.url = "https://example.invalid/files/starfall-1.1.tar.gz";
    newer.fileName = "starfall-1.1.tar.gz";
    newer.size = 1234;
    {
        library::Library library(settings, nullptr);
        const LibraryItem* item = library.find("aurora", "starfall");
        ASSERT_NE(item, nullptr);
        EXPECT_FALSE(library.updateKnown(*item));
        // Same version text and address as the newer build but the id of the installed one: only
        // the build id decides whether there is an update.
        library::KnownBuild same = newer;
        same.buildId = "b101";
        library.noteLatest("aurora", "starfall", same);
        EXPECT_FALSE(library.updateKnown(*item));
        library.noteLatest("aurora", "starfall", newer);
        EXPECT_TRUE(library.updateKnown(*item));
    }
    // This library was never told of the newer build, so what it knows was read back from the data
    // folder.
    library::Library library(settings, nullptr);
    const LibraryItem* item = library.find("aurora", "starfall");
    ASSERT_NE(item, nullptr);
    ASSERT_TRUE(library.updateKnown(*item));
    EXPECT_EQ(item->latest.version, "1.1 ベータ");
    EXPECT_EQ(item->latest.url, newer.url);
    EXPECT_EQ(item->latest.size, 1234);
    // Without a download manager the update cannot start, and says so.
    EXPECT_FALSE(library.installLatest("aurora", "starfall"));
    // The activity must exist even though nothing was started, because it carries the message that
    // explains the refusal.
    ASSERT_NE(library.activity("aurora", "starfall"), nullptr);
    EXPECT_EQ(library.activity("aurora", "starfall")->message, "Downloads are not available");
}

TEST(LibraryTest, PicksTheFileThisMachineCanInstall) {
    // An empty os or arch stands for a file whose listing does not name one.
    auto file = [](std::string name, std::optional<std::string> os, std::optional<std::string> arch) {
        api::GameFile f;
        f.url = "https://example.invalid/files/" + name;
        f.name = name;
        f.os = std::move(os);
        f.arch = std::move(arch);
        return f;
    };
    const std::string here = library::machineArch();
    // Picks whichever of the two names is not this machine's, so the rows hold on both kinds of
    // machine.
    const std::string other = here == "x86_64" ? "arm64" : "x86_64";
    struct Case {
        const char* name;
        std::vector<api::GameFile> files;
        int expected;  // index into files, -1 for none
    };
    // The rows also fix how values are compared: "Linux" matches despite its capital, a file
    // without an arch fits, but one without an os does not. Where a program file comes first and
    // an archive second, the archive wins, hence index 1.
    const std::vector<Case> cases = {
        {"linux archive for this machine", {file("g.tar.gz", "linux", here)}, 0},
        {"any arch", {file("g.zip", "Linux", std::nullopt)}, 0},
        {"amd64 spelling", {file("g.tar.xz", "linux", here == "x86_64" ? "amd64" : "aarch64")}, 0},
        {"other arch", {file("g.tar.gz", "linux", other)}, -1},
        {"other os", {file("g.zip", "windows", here), file("g.dmg", "macos", here)}, -1},
        {"archive before a single file", {file("g.bin", "linux", here), file("g.tar.zst", "linux", here)}, 1},
        {"a single file", {file("game", "linux", here)}, 0},
        {"no os", {file("g.tar.gz", std::nullopt, here)}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const api::GameFile* picked = library::installableFile(c.files);
        // The result points into the list passed in, so subtracting the start of the list gives
        // the index; null becomes -1.
        EXPECT_EQ(picked == nullptr ? -1 : static_cast<int>(picked - c.files.data()), c.expected);
    }
    // The page's copy of a file has no os or arch: the build's count.
    api::Build build;
    // Both fields are needed: with the same bare file, changing only the build's arch below turns
    // a match into none.
    build.os = "linux";
    build.arch = here;
    const std::vector<api::GameFile> bare = {file("g.tar.gz", std::nullopt, std::nullopt)};
    EXPECT_EQ(library::installableFile(bare, &build), bare.data());
    build.arch = other;
    EXPECT_EQ(library::installableFile(bare, &build), nullptr);
    // An asset is data: its archive whatever the os, else its one file.
    const std::vector<api::GameFile> pack = {file("pack.pdf", "windows", other),
                                             file("pack.zip", "macos", other)};
    // The build still names the other arch and the archive is marked for macos, yet it is chosen
    // at index 1. The next check passes the same list without the asset flag and gets nothing.
    EXPECT_EQ(library::installableFile(pack, &build, true), pack.data() + 1);
    EXPECT_EQ(library::installableFile(pack, &build, false), nullptr);
    // The one-element list is a temporary that lives to the end of this statement, so the returned
    // pointer has to be read right here and not kept.
    EXPECT_EQ(library::installableFile({pack[0]}, nullptr, true)->name, "pack.pdf");
}

}  // namespace
