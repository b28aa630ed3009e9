// What to run of an installed build: the program and arguments its
// orbalune.json names ({"launch": "relative/path", "args": [...]}), else the
// one executable regular file at the top of the folder or one folder down.
// The folder's contents came from an archive: the file is read bounded and
// the program must be a regular file inside the folder. Free functions; any
// thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace library {

struct LaunchTarget {
    // Relative to the install folder; empty when none was decided.
    std::string program;
    std::vector<std::string> args;
    // Several programs qualify: the user picks one (relative paths, sorted).
    std::vector<std::string> candidates;
    // Why nothing can be run; empty when `program` or `candidates` is set.
    std::string error;
};

// The name of the file a build names its program in.
constexpr const char* launchFileName = "orbalune.json";
// The log of a running game's output, in its install folder.
constexpr const char* gameLogName = "orbalune-game.log";

LaunchTarget findLaunchTarget(const std::filesystem::path& folder);

// True when `program` (relative) is an executable regular file inside
// `folder`, reached without leaving it through a link.
bool isRunnableInside(const std::filesystem::path& folder, const std::string& program);

}  // namespace library
