/*
 * Keeps the list of installed games and takes each one through download, unpacking, play, update
 * and removal. install() starts a download, update() notices that it is done and gives the archive
 * to a thread for that game. That thread, the launcher's watcher and the background thread hand
 * their outcomes to post(), and the next update() applies them, so the maps and the list need no
 * lock as long as the public calls come from the thread that calls update(). The phase and the
 * `removing` flag keep two operations on one game from overlapping.
 */
#include "library/Library.h"

#include "api/Build.h"
#include "api/GameFile.h"
#include "library/FolderSize.h"
#include "library/LaunchTarget.h"
#include "network/DownloadManager.h"
#include "platform/FrameWaker.h"
#include "platform/Platform.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string_view>
#include <system_error>

namespace library {

namespace {

// How soon the frame looks again at a download that runs for an install.
constexpr std::chrono::milliseconds downloadFollowInterval{250};

// The unsigned char parameter matters: tolower is undefined for negative values, which a plain
// char can hold for bytes above 127.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Brings the spellings of one architecture together so that two names can be compared with ==.
// "AMD64" and "x64" both become "x86_64"; a name not listed comes back in lower case only.
std::string canonicalArch(const std::string& arch) {
    const std::string name = lower(arch);
    if (name == "amd64" || name == "x64" || name == "x86-64") {
        return "x86_64";
    }
    if (name == "aarch64") {
        return "arm64";
    }
    return name;
}

// A fresh empty folder "<parent>/.<name>.XXXXXX"; empty when it cannot be made.
std::filesystem::path makeTemporaryFolder(const std::filesystem::path& parent, const std::string& name) {
    // mkdtemp writes the chosen letters over the X's in this buffer, so the same string holds the
    // real path afterwards.
    std::string pattern = (parent / ("." + name + ".XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return {};
    }
    return pattern;
}

}  // namespace

// Empty when uname fails; installableFile() then accepts only files that name no architecture, or
// "none" or "any".
std::string machineArch() {
    struct utsname names {};
    if (::uname(&names) != 0) {
        return "";
    }
    return canonicalArch(names.machine);
}

// Picks the file to install: the first suitable archive, or the first suitable file of another
// kind when there is no archive. With "game.bin" and then "game.tar.gz", both for Linux, the
// second is returned. Assets skip the system and architecture tests. The result points into
// `files`, so it lives no longer than that vector, and is null when nothing suits.
const api::GameFile* installableFile(const std::vector<api::GameFile>& files, const api::Build* build,
                                     bool asset) {
    const std::string arch = machineArch();
    const api::GameFile* single = nullptr;
    for (const api::GameFile& file : files) {
        if (asset) {
            // Without a name, the part of the URL after the last slash is used. If there is no
            // slash, npos + 1 wraps to 0 and the whole URL serves as the name.
            const std::string name = file.name.value_or(file.url.substr(file.url.find_last_of('/') + 1));
            if (isArchiveName(lower(name))) {
                return &file;
            }
            if (single == nullptr) {
                single = &file;
            }
            continue;
        }
        std::optional<std::string> os = file.os;
        std::optional<std::string> fileArch = file.arch;
        // The build's system and architecture stand in only when the file names no system. A file
        // marked "linux" without an architecture does not take the build's and passes on every
        // machine.
        if (!os && build != nullptr) {
            os = build->os;
            fileArch = fileArch ? fileArch : build->arch;
        }
        if (!os || lower(*os) != "linux") {
            continue;
        }
        if (fileArch && !fileArch->empty() && lower(*fileArch) != "none" && lower(*fileArch) != "any" &&
            canonicalArch(*fileArch) != arch) {
            continue;
        }
        const std::string name = file.name.value_or(file.url.substr(file.url.find_last_of('/') + 1));
        if (isArchiveName(lower(name))) {
            return &file;
        }
        if (single == nullptr) {
            single = &file;
        }
    }
    return single;
}

// Shared between the `jobs` map and the thread itself, so the stop flag that extractArchive()
// polls outlives either holder. The thread has to be joined before the job goes, since destroying
// a joinable std::thread ends the program; endJob() and the destructor see to that.
struct Library::UnpackJob {
    std::atomic<bool> stop{false};
    std::thread thread;
};

Library::Library(Settings givenSettings, std::shared_ptr<network::DownloadManager> downloadManager)
    : settings(std::move(givenSettings)),
      downloads(std::move(downloadManager)),
      stateFile(settings.dataFolder),
      installed(stateFile.load()),
      background([this] { backgroundLoop(); }) {
    std::size_t missing = 0;
    for (const LibraryItem& item : installed) {
        missing += item.missing ? 1 : 0;
    }
    logInfo("Library::Library: %zu installed, %zu missing (%s)", installed.size(), missing,
            stateFile.file().string().c_str());
    // The launcher calls this on its watcher thread, so the work is posted and touches the list
    // only inside update(). The exit is kept in the activity even when the item is no longer in
    // the list.
    launcher = std::make_unique<GameLauncher>([this](GameExit exit) {
        post([this, exit] {
            if (LibraryItem* item = findMutable(exit.key)) {
                item->playSeconds += exit.seconds;
                item->lastPlaySeconds = exit.seconds;
                item->running = {};
                save();
            }
            activities[exit.key].lastExit = exit;
        });
    });
    // A game the last run started and left running is watched again, when
    // its process is still that game (a reused id is some other program).
    bool forgotten = false;
    for (LibraryItem& item : installed) {
        if (item.running.empty()) {
            continue;
        }
        GameProcess process;
        process.pid = item.running.pid;
        process.group = item.running.group;
        process.startTicks = item.running.startTicks;
        const auto since = std::chrono::system_clock::time_point(std::chrono::seconds(item.running.since));
        // For an adopted game the launcher counts the seconds from `since`, so its later exit adds
        // the time played before this run too. When adoption fails, the record is cleared without
        // adding play time.
        if (launcher->adopt(item.key(), process, since)) {
            logInfo("Library::Library: %s is still running (process %d)", item.key().c_str(),
                    item.running.pid);
        } else {
            item.running = {};
            forgotten = true;
        }
    }
    if (forgotten) {
        save();
    }
}

// Takes the threads down in order. The launcher goes first, and its destructor joins the watcher,
// so no more exits are posted. Unpacking comes next, and the background thread last, after it has
// emptied its queue.
Library::~Library() {
    // The games go on running; only the watching ends.
    launcher.reset();
    // All jobs are told to stop before the first join, so they wind down side by side instead of
    // one after the other.
    for (auto& [key, job] : jobs) {
        job->stop = true;
    }
    for (auto& [key, job] : jobs) {
        if (job->thread.joinable()) {
            job->thread.join();
        }
    }
    {
        std::lock_guard<std::mutex> lock(tasksMutex);
        closing = true;
    }
    tasksChanged.notify_all();
    background.join();
}

// Callable from any thread; the work runs in the next update(), in the order posted. wake() is
// called after the lock is released, so it may lead to another post() without a deadlock.
void Library::post(std::function<void()> work) {
    {
        std::lock_guard<std::mutex> lock(postedMutex);
        posted.push_back(std::move(work));
    }
    if (settings.wake) {
        settings.wake();
    }
}

// One thread runs these tasks in the order given, so a later save is never overtaken by an earlier
// one.
void Library::runInBackground(std::function<void()> work) {
    {
        std::lock_guard<std::mutex> lock(tasksMutex);
        tasks.push_back(std::move(work));
    }
    tasksChanged.notify_all();
}

void Library::backgroundLoop() {
    std::unique_lock<std::mutex> lock(tasksMutex);
    for (;;) {
        // The wait ends with an empty queue only when closing, which is why an empty queue below
        // means it is time to leave.
        tasksChanged.wait(lock, [this] { return closing || !tasks.empty(); });
        // What was asked for before closing is still done (the last save).
        if (tasks.empty()) {
            return;
        }
        std::function<void()> task = std::move(tasks.front());
        tasks.pop_front();
        // The lock is dropped while the task runs: removing a large folder takes time, and callers
        // must still be able to queue work.
        lock.unlock();
        task();
        lock.lock();
    }
}

// Joins the job's thread and forgets the job. It must not run on that thread, which would wait for
// itself; it is called from posted work. The wait is short, because posting that work is the last
// thing the thread does.
void Library::endJob(const std::string& key) {
    const auto found = jobs.find(key);
    if (found == jobs.end()) {
        return;
    }
    if (found->second->thread.joinable()) {
        found->second->thread.join();
    }
    jobs.erase(found);
}

void Library::update() {
    std::vector<std::function<void()>> work;
    {
        std::lock_guard<std::mutex> lock(postedMutex);
        // Taking the whole list at once lets the work run without the lock. Anything posted
        // meanwhile waits for the next update().
        work.swap(posted);
    }
    for (auto& item : work) {
        item();
    }
    if (!downloads) {
        return;
    }
    // Finished downloads are collected here and started after the loop, so startUnpack() does not
    // work on `activities` while it is being walked.
    std::vector<std::pair<std::string, std::filesystem::path>> finished;
    for (auto& [key, activity] : activities) {
        // A download that failed is still followed: Retry or Resume in the
        // downloads panel carries the install on.
        const bool downloadFailed = activity.phase == InstallPhase::Failed && requests.count(key) != 0;
        if (activity.phase != InstallPhase::Downloading && !downloadFailed) {
            continue;
        }
        network::DownloadStatus status;
        if (!downloads->status(activity.downloadKey, &status)) {
            continue;
        }
        // The download was retried or resumed outside this class. The install returns to its
        // normal phase, and the switch below handles the new state in the same pass.
        if (downloadFailed && status.state != network::DownloadState::Failed) {
            activity.phase = InstallPhase::Downloading;
            activity.message.clear();
        }
        switch (status.state) {
            case network::DownloadState::Done:
                finished.emplace_back(key, status.path);
                break;
            case network::DownloadState::Failed:
                activity.phase = InstallPhase::Failed;
                activity.message = status.message;
                break;
            // Dropping the request and the phase stops the following: later updates skip this game
            // until install() is called again.
            case network::DownloadState::Cancelled:
                activity.phase = InstallPhase::None;
                requests.erase(key);
                break;
            case network::DownloadState::Queued:
            case network::DownloadState::Running:
                platform::requestAnimationFrame(downloadFollowInterval);
                break;
            // No frame is asked for while paused, so a resumed download is noticed at the next
            // update() that something else causes.
            case network::DownloadState::Paused:
                break;
        }
    }
    for (const auto& [key, archive] : finished) {
        startUnpack(key, archive);
    }
}

// Null when the game is not installed. The pointer leads into the list, which finished installs
// and uninstalls change, so it must not be kept across an update().
const LibraryItem* Library::find(const std::string& owner, const std::string& game) const {
    for (const LibraryItem& item : installed) {
        if (item.owner == owner && item.game == game) {
            return &item;
        }
    }
    return nullptr;
}

LibraryItem* Library::findMutable(const std::string& key) {
    for (LibraryItem& item : installed) {
        if (item.key() == key) {
            return &item;
        }
    }
    return nullptr;
}

const GameActivity* Library::activity(const std::string& owner, const std::string& game) const {
    const auto found = activities.find(owner + "/" + game);
    return found == activities.end() ? nullptr : &found->second;
}

// Starts the download of a build and returns at once; update() carries it on from there. Returns
// false while the game is being downloaded, unpacked or removed, leaving its activity as it is.
// Other refusals set the phase to Failed with a message for the user.
bool Library::install(const InstallRequest& request) {
    const std::string key = request.owner + "/" + request.game;
    GameActivity& activity = activities[key];
    if (activity.phase == InstallPhase::Downloading || activity.phase == InstallPhase::Unpacking ||
        activity.removing) {
        return false;
    }
    activity.message.clear();
    // The three ids form the key and the download key, where '/' is the separator, so they are
    // checked before either is used for a download or a folder.
    if (!isSafeId(request.owner) || !isSafeId(request.game) || !isSafeId(request.buildId)) {
        logWarn("Library::install: Refused ids for %s", key.c_str());
        activity.phase = InstallPhase::Failed;
        activity.message = "This build cannot be installed: its name is not usable as a folder";
        return false;
    }
    if (launcher->isRunning(key)) {
        activity.phase = InstallPhase::Failed;
        activity.message = "Stop the game before updating it";
        return false;
    }
    if (!downloads) {
        activity.phase = InstallPhase::Failed;
        activity.message = "Downloads are not available";
        return false;
    }
    activity.buildId = request.buildId;
    activity.version = request.version;
    activity.downloadKey = "library:" + key + "/" + request.buildId;
    // Forgets how an earlier attempt at this build ended, so installUse() does not report an old
    // failure for the new try.
    unpackEnds.erase(activity.downloadKey);
    activity.progress = {};
    // start() and resume() may both decline because the download is already under way. That counts
    // as success, so only a state other than Queued or Running fails the install.
    if (!downloads->start(activity.downloadKey, request.url, request.fileName, request.size) &&
        !downloads->resume(activity.downloadKey)) {
        network::DownloadStatus status;
        downloads->status(activity.downloadKey, &status);
        if (status.state != network::DownloadState::Queued &&
            status.state != network::DownloadState::Running) {
            activity.phase = InstallPhase::Failed;
            activity.message = status.message.empty() ? "Cannot start the download" : status.message;
            return false;
        }
    }
    logInfo("Library::install: Downloading %s build %s", key.c_str(), request.buildId.c_str());
    activity.phase = InstallPhase::Downloading;
    // startUnpack() builds the library item from this copy. Its presence also tells update() that
    // a Failed phase came from the download and may still recover.
    requests[key] = request;
    return true;
}

// Runs in update() once the archive is on disk. What the thread needs of the request is copied
// first, so it never reads the maps. It unpacks into a temporary folder, looks for the program,
// moves the folder into place and posts either finishInstall() or the failure.
void Library::startUnpack(const std::string& key, const std::filesystem::path& archive) {
    const auto found = requests.find(key);
    if (found == requests.end()) {
        return;
    }
    const InstallRequest request = found->second;
    GameActivity& activity = activities[key];
    activity.phase = InstallPhase::Unpacking;
    activity.progress = {};
    auto job = std::make_shared<UnpackJob>();
    // Entered before the thread starts, so cancelInstall() can reach the stop flag from the
    // beginning.
    jobs[key] = job;
    LibraryItem item;
    item.owner = request.owner;
    item.game = request.game;
    item.buildId = request.buildId;
    item.name = request.name;
    item.version = request.version;
    item.thumbnail = request.thumbnail;
    item.asset = request.asset;
    const std::filesystem::path target = stateFile.installFolder(item);
    const ExtractLimits limits = settings.limits;
    const std::string fileName = request.fileName.empty() ? archive.filename().string() : request.fileName;
    logInfo("Library::startUnpack: Unpacking %s into %s", archive.string().c_str(), target.string().c_str());
    job->thread = std::thread([this, key, archive, target, limits, fileName, job, item]() mutable {
        if (settings.beforeUnpacking) {
            settings.beforeUnpacking();
        }
        std::error_code error;
        const std::filesystem::path parent = target.parent_path();
        std::filesystem::create_directories(parent, error);
        // Made next to the target, so the rename below stays within one parent folder and the
        // target path never holds a half-unpacked build.
        const std::filesystem::path temporary = makeTemporaryFolder(parent, item.buildId);
        ExtractResult result;
        if (temporary.empty()) {
            result.error = ExtractError::WriteFailed;
        } else if (isArchiveName(lower(fileName))) {
            result = extractArchive(
                archive, temporary, limits,
                [this, key](const ExtractProgress& progress) {
                    // Runs later, in update(); the phase is looked at again there, so progress is
                    // dropped once the unpacking is over.
                    post([this, key, progress] {
                        GameActivity& activity = activities[key];
                        if (activity.phase == InstallPhase::Unpacking) {
                            activity.progress = progress;
                        }
                    });
                },
                &job->stop);
        } else {
            // A single program: copied in as it is, made executable.
            const std::filesystem::path program = temporary / std::filesystem::path(fileName).filename();
            // Only the last part of the file name is used, so "a/run.bin" is stored as "run.bin"
            // directly in the temporary folder.
            if (!std::filesystem::copy_file(archive, program, error)) {
                result.error = ExtractError::WriteFailed;
            } else {
                // These bits add up to 0755. Without an execute bit findLaunchTarget() would pass
                // over the program.
                std::filesystem::permissions(
                    program,
                    std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                        std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                        std::filesystem::perms::others_exec,
                    error);
                result.progress.files = 1;
            }
        }
        // Catches a stop that came after the extractor's last look at the flag, or during the
        // plain copy, which does not look at it. From here on a cancel has no effect and the
        // install completes.
        if (result.ok() && job->stop) {
            result.error = ExtractError::Cancelled;
        }
        // The program is stored relative to the folder, so it stays right after the rename. A
        // build without a clear program is installed all the same, with `program` empty, and
        // play() then asks for a choice.
        if (result.ok() && !item.asset) {
            const LaunchTarget launch = findLaunchTarget(temporary);
            item.program = launch.program;
            item.args = launch.args;
            if (!launch.candidates.empty()) {
                const std::vector<std::string> candidates = launch.candidates;
                // Posted before finishInstall(), so the choices are there by the time the item is
                // listed.
                post([this, key, candidates] { choices[key] = candidates; });
            }
        }
        if (result.ok()) {
            item.sizeOnDisk = library::sizeOnDisk(temporary);
            // The same build installed before (its folder left over): replaced.
            std::filesystem::remove_all(target, error);
            // rename cannot replace a folder that has contents, which is why the target is removed
            // first.
            if (::rename(temporary.c_str(), target.c_str()) != 0) {
                result.error = ExtractError::WriteFailed;
            }
        }
        // Every failed step above ends here through result.error, so the cleanup is written once.
        if (!result.ok()) {
            if (!temporary.empty()) {
                std::filesystem::remove_all(temporary, error);
            }
            // Nothing stays behind: the downloaded archive neither.
            std::filesystem::remove(archive, error);
            logWarn("Library::startUnpack: %s: %s (entry \"%s\"%s%s)", key.c_str(),
                    extractErrorText(result.error), result.entry.c_str(), result.detail.empty() ? "" : ": ",
                    result.detail.c_str());
            const ExtractError failure = result.error;
            // Joins the thread and drops the request, so update() does not take this failure for
            // one of the download. A cancel leaves phase None and no message; other errors leave
            // Failed and their text.
            post([this, key, failure] {
                endJob(key);
                requests.erase(key);
                GameActivity& activity = activities[key];
                // Kept by download key, apart from the activity, so installUse() can still tell
                // how this download ended when the activity has moved on to another build.
                unpackEnds[activity.downloadKey] = {
                    failure == ExtractError::Cancelled ? InstallUse::Kind::Cancelled
                                                       : InstallUse::Kind::Failed,
                    failure == ExtractError::Cancelled ? "" : extractErrorText(failure)};
                activity.phase =
                    failure == ExtractError::Cancelled ? InstallPhase::None : InstallPhase::Failed;
                activity.message = failure == ExtractError::Cancelled ? "" : extractErrorText(failure);
            });
            return;
        }
        // The archive was only the way in.
        std::filesystem::remove(archive, error);
        logInfo("Library::startUnpack: Installed %s build %s (%llu files, %llu bytes)", key.c_str(),
                item.buildId.c_str(), static_cast<unsigned long long>(result.progress.files),
                static_cast<unsigned long long>(result.progress.bytes));
        post([this, key, item] { finishInstall(key, item); });
    });
}

// Puts an unpacked build into the list, from update(). There are three cases: a new game is
// appended, another build of a listed game replaces its record and has the old folder removed, and
// the same build replaces its record only, since the thread already swapped the folder.
void Library::finishInstall(const std::string& key, LibraryItem item) {
    endJob(key);
    requests.erase(key);
    GameActivity& activity = activities[key];
    activity.phase = InstallPhase::None;
    activity.progress = {};
    LibraryItem* existing = findMutable(key);
    if (existing != nullptr && existing->buildId != item.buildId) {
        // An update: the old build goes once the new one is in place.
        const std::filesystem::path old = stateFile.installFolder(*existing);
        item.playSeconds = existing->playSeconds;
        item.lastPlaySeconds = existing->lastPlaySeconds;
        // Blocks play, install and uninstall for this game until the background thread has
        // finished with the old folder. Its path was taken above, while the record still described
        // the old build.
        activity.removing = true;
        runInBackground([this, key, old] {
            std::error_code error;
            std::filesystem::remove_all(old, error);
            post([this, key] { activities[key].removing = false; });
        });
    }
    if (existing != nullptr) {
        // The item made by startUnpack() knows nothing of the latest build, so this is carried
        // over before the old record is overwritten.
        item.latest = existing->latest;
        *existing = std::move(item);
    } else {
        installed.push_back(std::move(item));
    }
    save();
}

// Only asks for the end. The phase changes in a later update(), when the download reports
// Cancelled or the unpacking thread posts its result.
void Library::cancelInstall(const std::string& owner, const std::string& game) {
    const std::string key = owner + "/" + game;
    const auto found = activities.find(key);
    if (found == activities.end()) {
        return;
    }
    if (found->second.phase == InstallPhase::Downloading && downloads) {
        downloads->cancel(found->second.downloadKey);
    }
    if (const auto job = jobs.find(key); job != jobs.end()) {
        job->second->stop = true;
    }
}

// Starts an installed game, and returns false for assets, missing items and games being changed.
// On a refusal the user can act on, the activity's message says why.
bool Library::play(const std::string& owner, const std::string& game) {
    const std::string key = owner + "/" + game;
    const LibraryItem* item = find(owner, game);
    GameActivity& activity = activities[key];
    if (item == nullptr || item->missing || item->asset) {
        return false;
    }
    if (activity.phase == InstallPhase::Downloading || activity.phase == InstallPhase::Unpacking ||
        activity.removing) {
        return false;
    }
    const std::filesystem::path folder = stateFile.installFolder(*item);
    // Checked at every start and not just at install, because the folder may have changed since
    // then.
    if (item->program.empty() || !isRunnableInside(folder, item->program)) {
        activity.message =
            item->program.empty() ? "Choose the program to run" : "The program to run is missing";
        return false;
    }
    const LaunchOutcome outcome = launcher->start(key, (folder / item->program).string(), item->args,
                                                  folder.string(), (folder / gameLogName).string());
    if (!outcome.ok()) {
        activity.message = outcome.error;
        return false;
    }
    activity.message.clear();
    activity.lastExit.reset();
    // Saved so that the next run can adopt the game if it is still running. Should the game end at
    // once, its exit is applied only in a later update(), after this record is written, and clears
    // it again.
    if (LibraryItem* started = findMutable(key)) {
        started->running.pid = outcome.process.pid;
        started->running.group = outcome.process.group;
        started->running.startTicks = outcome.process.startTicks;
        started->running.since = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
        save();
    }
    return true;
}

// Remembers the newest build known for an installed game. Nothing is written when all five fields
// are unchanged, so it can be called often with the same build. Ids unfit for a folder name are
// dropped here, before installLatest() could use them.
void Library::noteLatest(const std::string& owner, const std::string& game, const KnownBuild& latest) {
    LibraryItem* item = findMutable(owner + "/" + game);
    if (item == nullptr || latest.buildId.empty() || !isSafeId(latest.buildId) ||
        (item->latest.buildId == latest.buildId && item->latest.version == latest.version &&
         item->latest.url == latest.url && item->latest.fileName == latest.fileName &&
         item->latest.size == latest.size)) {
        return;
    }
    item->latest = latest;
    save();
}

// Builds the request from the saved record alone: identity and name from the item, build and
// download from `latest`. A negative size is not passed on and leaves the request's default.
bool Library::installLatest(const std::string& owner, const std::string& game) {
    const LibraryItem* item = find(owner, game);
    if (item == nullptr || !updateKnown(*item)) {
        return false;
    }
    InstallRequest request;
    request.owner = item->owner;
    request.game = item->game;
    request.buildId = item->latest.buildId;
    request.name = item->name;
    request.version = item->latest.version;
    request.thumbnail = item->thumbnail;
    request.asset = item->asset;
    request.url = item->latest.url;
    request.fileName = item->latest.fileName;
    if (item->latest.size >= 0) {
        request.size = item->latest.size;
    }
    return install(request);
}

// Tells what became of a download made for an install. The order of the checks matters: unpacking
// now, then installed, then a recorded failure or cancel, and NotInstalled when none applies. Keys
// of another form return a default InstallUse.
InstallUse Library::installUse(const std::string& downloadKey) const {
    InstallUse use;
    static constexpr std::string_view prefix = "library:";
    if (downloadKey.rfind(prefix, 0) != 0) {
        return use;
    }
    // "library:<owner>/<game>/<build>"; no id holds a '/'.
    const std::string rest = downloadKey.substr(prefix.size());
    // For "o1/maze/b7" the slashes are at 2 and 7: the owner is "o1", the game takes 7 - 2 - 1 = 4
    // characters, "maze", and the build is "b7".
    const std::size_t first = rest.find('/');
    const std::size_t second = first == std::string::npos ? std::string::npos : rest.find('/', first + 1);
    if (second == std::string::npos) {
        return use;
    }
    use.owner = rest.substr(0, first);
    use.game = rest.substr(first + 1, second - first - 1);
    const std::string build = rest.substr(second + 1);
    const std::string key = use.owner + "/" + use.game;
    // The download key is compared too, so unpacking one build does not make another build of the
    // same game look busy.
    if (const auto found = activities.find(key); found != activities.end() &&
                                                 found->second.downloadKey == downloadKey &&
                                                 found->second.phase == InstallPhase::Unpacking) {
        use.kind = InstallUse::Kind::Unpacking;
        use.progress = found->second.progress;
        return use;
    }
    if (const LibraryItem* item = find(use.owner, use.game);
        item != nullptr && item->buildId == build && !item->missing) {
        use.kind = InstallUse::Kind::Installed;
        use.folder = stateFile.installFolder(*item);
        return use;
    }
    if (const auto ended = unpackEnds.find(downloadKey); ended != unpackEnds.end()) {
        use.kind = ended->second.first;
        use.message = ended->second.second;
        return use;
    }
    use.kind = InstallUse::Kind::NotInstalled;
    return use;
}

// Accepts only a program from the list that findLaunchTarget() offered, compared as an exact
// string; anything else is ignored. The list is dropped once a choice is made.
void Library::chooseProgram(const std::string& owner, const std::string& game, const std::string& program) {
    const std::string key = owner + "/" + game;
    const auto found = choices.find(key);
    LibraryItem* item = findMutable(key);
    if (found == choices.end() || item == nullptr ||
        std::find(found->second.begin(), found->second.end(), program) == found->second.end()) {
        return;
    }
    item->program = program;
    choices.erase(found);
    save();
}

// Empty once the item has a program, so a list left from an earlier build is not offered again.
std::vector<std::string> Library::programChoices(const std::string& owner, const std::string& game) const {
    const LibraryItem* item = find(owner, game);
    const auto found = choices.find(owner + "/" + game);
    if (item == nullptr || !item->program.empty() || found == choices.end()) {
        return {};
    }
    return found->second;
}

void Library::stop(const std::string& owner, const std::string& game) { launcher->stop(owner + "/" + game); }

// Asks the launcher and not the item's `running` record, which is cleared only when update()
// applies the exit.
bool Library::isRunning(const std::string& owner, const std::string& game) const {
    return launcher->isRunning(owner + "/" + game);
}

pid_t Library::processGroup(const std::string& owner, const std::string& game) const {
    return launcher->processGroup(owner + "/" + game);
}

// Returns true when the removal has begun, not when it is done. The item stays listed with
// `removing` set until the background thread has deleted the folder and update() applies the
// result.
bool Library::uninstall(const std::string& owner, const std::string& game) {
    const std::string key = owner + "/" + game;
    const LibraryItem* item = find(owner, game);
    GameActivity& activity = activities[key];
    if (item == nullptr || launcher->isRunning(key) || activity.removing ||
        activity.phase == InstallPhase::Downloading || activity.phase == InstallPhase::Unpacking) {
        return false;
    }
    activity.removing = true;
    const std::filesystem::path folder = stateFile.installFolder(*item);
    logInfo("Library::uninstall: Removing %s", folder.string().c_str());
    runInBackground([this, key, folder] {
        // remove_all removes a link as a link; its target stays.
        std::error_code error;
        std::filesystem::remove_all(folder, error);
        post([this, key, failed = static_cast<bool>(error)] {
            GameActivity& activity = activities[key];
            activity.removing = false;
            // The item stays in the list, so the user sees the message and can try again.
            if (failed) {
                activity.message = "Cannot remove the game's folder";
                return;
            }
            std::erase_if(installed, [&](const LibraryItem& item) { return item.key() == key; });
            // Ends the life of `activity`, a reference into this map, so it must not be used below
            // this point.
            activities.erase(key);
            choices.erase(key);
            save();
        });
    });
    return true;
}

// Copies the list on the calling thread, so the background thread writes a fixed state while the
// list goes on changing. Call it after each change that has to survive a restart.
void Library::save() {
    runInBackground([this, snapshot = installed] { stateFile.save(snapshot); });
}

}  // namespace library
