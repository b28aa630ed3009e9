/*
 * Decides which program of an unpacked build to run. findLaunchTarget() lets the build's own JSON
 * file decide when there is one, and a bad file ends in an error instead of falling back to the
 * search. Without that file it collects executables from the top two levels: one is taken, several
 * become candidates, none is an error. isRunnableInside() checks a single name by itself, so a
 * stored choice can be tested again before each start.
 */
#include "library/LaunchTarget.h"

#include "library/ArchiveExtractor.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

namespace library {

namespace {

// A larger orbalune.json is refused.
constexpr std::uintmax_t maxLaunchFileBytes = 64 << 10;
constexpr std::size_t maxArgs = 64;
constexpr std::size_t maxArgBytes = 4096;

// lstat does not follow links, so a link to a program does not count. One execute bit of owner,
// group or others is enough: 0744 passes, 0644 does not.
bool isExecutableFile(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

}  // namespace

bool isRunnableInside(const std::filesystem::path& folder, const std::string& program) {
    const std::string relative = safeRelativePath(program);
    if (relative.empty()) {
        return false;
    }
    // No component may be a link: each one is looked at without following.
    std::filesystem::path walked = folder;
    // For "bin/run" this looks at folder/bin, then folder/bin/run. Checking only the last part
    // would miss a linked "bin" that leads out of the folder.
    for (const auto& part : std::filesystem::path(relative)) {
        walked /= part;
        struct stat info {};
        if (::lstat(walked.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) {
            return false;
        }
    }
    return isExecutableFile(walked);
}

LaunchTarget findLaunchTarget(const std::filesystem::path& folder) {
    LaunchTarget target;
    std::error_code error;
    const std::filesystem::path launchFile = folder / launchFileName;
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(launchFile, error))) {
        const std::uintmax_t size = std::filesystem::file_size(launchFile, error);
        nlohmann::json document;
        if (!error && size <= maxLaunchFileBytes) {
            std::ifstream in(launchFile, std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            document = nlohmann::json::parse(text.str(), nullptr, false);
        }
        // A file over the size limit leaves the document null, and a parse error gives a discarded
        // value; neither is an object, so both end here with the missing "launch".
        if (!document.is_object() || !document.contains("launch") || !document["launch"].is_string()) {
            target.error = "orbalune.json does not name a program to run";
            return target;
        }
        const std::string program = document["launch"].get<std::string>();
        if (!isRunnableInside(folder, program)) {
            target.error = "orbalune.json names a program that is not in the build or not executable";
            return target;
        }
        if (document.contains("args")) {
            const nlohmann::json& args = document["args"];
            if (!args.is_array() || args.size() > maxArgs) {
                target.error = "orbalune.json has arguments that cannot be used";
                return target;
            }
            for (const nlohmann::json& arg : args) {
                // Arguments reach the game as C strings, which end at the first NUL, so one
                // holding a NUL would arrive cut short.
                if (!arg.is_string() || arg.get_ref<const std::string&>().size() > maxArgBytes ||
                    arg.get_ref<const std::string&>().find('\0') != std::string::npos) {
                    target.error = "orbalune.json has arguments that cannot be used";
                    target.args.clear();
                    return target;
                }
                target.args.push_back(arg.get<std::string>());
            }
        }
        target.program = safeRelativePath(program);
        return target;
    }
    // The top of the folder and one folder down, links left alone.
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_symlink(error)) {
            continue;
        }
        if (entry.is_directory(error)) {
            for (const auto& inner : std::filesystem::directory_iterator(entry.path(), error)) {
                if (!inner.is_symlink(error) && isExecutableFile(inner.path())) {
                    found.push_back(name + "/" + inner.path().filename().string());
                }
            }
        } else if (name != gameLogName && isExecutableFile(entry.path())) {
            found.push_back(name);
        }
    }
    // Directory iteration has no fixed order; sorting gives the user the same list each time.
    std::sort(found.begin(), found.end());
    if (found.size() == 1) {
        target.program = found.front();
    } else if (found.empty()) {
        target.error = "No program to run was found in the build";
    } else {
        target.candidates = std::move(found);
    }
    return target;
}

}  // namespace library
