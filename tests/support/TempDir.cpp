/*
 * Makes a uniquely named folder with mkdtemp; if that fails, root stays empty and the destructor
 * has nothing to remove.
 */
#include "support/TempDir.h"

#include <stdlib.h>

#include <string>
#include <system_error>

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orbalune-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) {
        root = pattern;
    }
}

TempDir::~TempDir() {
    std::error_code ignored;
    if (!root.empty()) {
        std::filesystem::remove_all(root, ignored);
    }
}
