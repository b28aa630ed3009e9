/*
 * Finds the build folder and the checkout on first use, and forms the paths of the client and the
 * helper programs by appending fixed names to the build folder. Both folders are function-local
 * statics, so a successful lookup is kept for the life of the process; sourceDir() depends on
 * buildDir().
 */
#include "support/TestPaths.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

namespace {

std::string findBuildDir() {
    const char* named = std::getenv("ORBALUNE_BUILD_DIR");
    if (named != nullptr && *named != '\0') {
        return named;
    }
#ifdef ORBALUNE_BINARY_DIR
    // Programs outside the tests' folder (the benchmarks) say where it is.
    return ORBALUNE_BINARY_DIR;
#else
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        throw std::runtime_error("cannot find the running test executable: " + error.message());
    }
    // Drops the file name, then its folder: /b/tests/unit gives /b.
    return executable.parent_path().parent_path().string();
#endif
}

}  // namespace

const std::string& buildDir() {
    static const std::string dir = findBuildDir();
    return dir;
}

const std::string& sourceDir() {
    // A throw in here leaves the static unset, so the next call tries again.
    static const std::string dir = [] {
        std::ifstream recorded(buildDir() + "/tests/source-dir.txt");
        std::string line;
        if (!std::getline(recorded, line) || line.empty()) {
            throw std::runtime_error("no tests/source-dir.txt in the build folder " + buildDir());
        }
        return line;
    }();
    return dir;
}

std::string clientBinary() { return buildDir() + "/orbalune"; }

std::string stallingServer() { return buildDir() + "/tests/orbalune-stalling-server"; }

std::string downloadTestPeer() { return buildDir() + "/tests/orbalune-download-test-peer"; }

}  // namespace testsupport
