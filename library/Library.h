// The installed games and assets, and what is being done to them: Install
// (the build file through the downloads manager, then unpacked on a thread
// of its own into a temporary folder renamed into place), Play and Stop
// (through the game launcher), Update (the new build beside the old one,
// then the switch) and Uninstall. Owned by the application and handed to the
// header and the pages; main thread only. Worker threads (unpacking,
// removing, saving, the launcher's watcher) post their results to one queue
// that update() drains at the start of the frame; they wake the frame
// through `Settings::wake`.
#pragma once

#include "library/ArchiveExtractor.h"
#include "library/GameLauncher.h"
#include "library/LibraryItem.h"
#include "library/LibraryStateFile.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace api {
struct Build;
struct GameFile;
}  // namespace api
namespace network {
class DownloadManager;
}

namespace library {

// What to install: the catalogue's ids and texts and the build file.
struct InstallRequest {
    std::string owner;
    std::string game;
    std::string buildId;
    std::string name;
    std::string version;
    std::string thumbnail;
    bool asset = false;
    std::string url;
    std::string fileName;
    std::optional<std::int64_t> size;
};

enum class InstallPhase { None, Downloading, Unpacking, Failed };

// What is going on with a game, for the pages.
struct GameActivity {
    InstallPhase phase = InstallPhase::None;
    std::string buildId;       // the build being installed
    std::string version;       // its version
    std::string downloadKey;   // its row in the downloads manager
    ExtractProgress progress;  // while unpacking
    std::string message;       // why the last operation failed
    std::optional<GameExit> lastExit;
    bool removing = false;  // an uninstall or the old build of an update
};

// What became of a download the library started, for the downloads panel:
// the archive is only the way in, so once it is downloaded the row tells the
// install's state instead of the file's.
struct InstallUse {
    enum class Kind {
        None,          // not a download of the library's
        Unpacking,     // being unpacked: `progress`, and Cancel
        Installed,     // this build is installed, in `folder`
        Failed,        // unpacking failed: `message`
        Cancelled,     // unpacking was cancelled
        NotInstalled,  // installed once, since updated or uninstalled
    };
    Kind kind = Kind::None;
    std::string owner;
    std::string game;
    ExtractProgress progress;
    std::string message;
    std::filesystem::path folder;
};

// The file of a build this machine can install: os "linux" (any case), arch
// this machine's or none, an archive or a single file. A file without an os
// or arch (the page's copy of the record keeps neither) has the build's. An
// asset is data, not a program: any of its files will do, an archive first.
// Null when none.
const api::GameFile* installableFile(const std::vector<api::GameFile>& files,
                                     const api::Build* build = nullptr, bool asset = false);
// This machine's architecture as builds name it ("x86_64", "arm64" …).
std::string machineArch();

class Library {
public:
    struct Settings {
        // The per-user data folder: library.json and games/ go here.
        std::filesystem::path dataFolder;
        ExtractLimits limits;
        // Wakes the frame when a worker posted something; may be empty.
        std::function<void()> wake;
        // Runs on the unpacking thread before anything is unpacked; tests
        // hold an install there. May be empty.
        std::function<void()> beforeUnpacking;
    };

    Library(Settings settings, std::shared_ptr<network::DownloadManager> downloads);
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // Runs what the workers posted and follows the downloads of installs.
    // Main thread, once a frame before drawing.
    void update();

    const std::vector<LibraryItem>& items() const { return installed; }
    const LibraryItem* find(const std::string& owner, const std::string& game) const;
    // Null when nothing goes on with the game.
    const GameActivity* activity(const std::string& owner, const std::string& game) const;
    std::filesystem::path installFolder(const LibraryItem& item) const {
        return stateFile.installFolder(item);
    }

    // Installs the build (or updates to it); false, with the reason in the
    // game's activity, when it cannot start.
    bool install(const InstallRequest& request);
    // The newest build the catalogue offers for an installed game, as its
    // page saw it; remembered (the library page offers the update from it).
    void noteLatest(const std::string& owner, const std::string& game, const KnownBuild& latest);
    // A newer build than the installed one is known.
    bool updateKnown(const LibraryItem& item) const {
        return !item.latest.buildId.empty() && item.latest.buildId != item.buildId;
    }
    // Installs the known newer build; false as install() is.
    bool installLatest(const std::string& owner, const std::string& game);
    // What became of the library's download with that key.
    InstallUse installUse(const std::string& downloadKey) const;

    // Stops an install: the download is cancelled, unpacking stops, nothing
    // stays behind.
    void cancelInstall(const std::string& owner, const std::string& game);
    // Starts the game; false with the reason in its activity.
    bool play(const std::string& owner, const std::string& game);
    // The program to run when several qualified; remembered.
    void chooseProgram(const std::string& owner, const std::string& game, const std::string& program);
    // Several programs qualify and none was chosen yet.
    std::vector<std::string> programChoices(const std::string& owner, const std::string& game) const;
    void stop(const std::string& owner, const std::string& game);
    bool isRunning(const std::string& owner, const std::string& game) const;
    // Removes the install folder (links in it are removed, never followed).
    // Not while the game runs or installs.
    bool uninstall(const std::string& owner, const std::string& game);

    // The process group of the running game; -1 when none (tests).
    pid_t processGroup(const std::string& owner, const std::string& game) const;

private:
    struct UnpackJob;

    void post(std::function<void()> work);
    // Runs `work` on the background thread, in the order given (saves,
    // removals).
    void runInBackground(std::function<void()> work);
    void backgroundLoop();
    // Joins the unpacking thread of the game; it has posted its end.
    void endJob(const std::string& key);
    void startUnpack(const std::string& key, const std::filesystem::path& archive);
    void finishInstall(const std::string& key, LibraryItem item);
    void save();
    LibraryItem* findMutable(const std::string& key);

    // Configuration.
    const Settings settings;
    std::shared_ptr<network::DownloadManager> downloads;
    LibraryStateFile stateFile;

    // Main thread only.
    std::vector<LibraryItem> installed;
    std::map<std::string, GameActivity> activities;           // by item key
    std::map<std::string, InstallRequest> requests;           // installs under way
    std::map<std::string, std::vector<std::string>> choices;  // programs to pick from
    std::map<std::string, std::shared_ptr<UnpackJob>> jobs;   // unpacking
    // How the unpacking of a download ended, when not installed, by the
    // download's key; this run only.
    std::map<std::string, std::pair<InstallUse::Kind, std::string>> unpackEnds;

    // The queue from the workers; guarded by postedMutex.
    std::mutex postedMutex;
    std::vector<std::function<void()>> posted;

    // The background thread's tasks, guarded by tasksMutex.
    std::mutex tasksMutex;
    std::condition_variable tasksChanged;
    std::deque<std::function<void()>> tasks;
    bool closing = false;

    // Threads: the background one, and the launcher (destroyed first).
    std::thread background;
    std::unique_ptr<GameLauncher> launcher;
};

}  // namespace library
