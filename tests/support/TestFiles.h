// Reading back what a test's component wrote: a file's bytes, a folder's
// names.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// The whole file, bytes as they are; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);
// The names in the folder (not below it), sorted.
std::vector<std::string> folderContents(const std::filesystem::path& folder);

}  // namespace testsupport
