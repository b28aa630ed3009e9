/*
 * Reads test output back for comparison.
 */
#include "support/TestFiles.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace testsupport {

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Throws std::filesystem::filesystem_error when the folder cannot be opened. Iteration order is
// unspecified, so sorting lets tests compare with a fixed list.
std::vector<std::string> folderContents(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace testsupport
