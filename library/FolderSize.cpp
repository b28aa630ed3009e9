/*
 * Adds up file sizes in one recursive walk; the iterator and the file queries report through one
 * error code, so a failed step ends the loop without throwing.
 */
#include "library/FolderSize.h"

#include <system_error>

namespace library {

std::uint64_t sizeOnDisk(const std::filesystem::path& folder) {
    std::uint64_t total = 0;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_regular_file(error) && !it->is_symlink(error)) {
            total += it->file_size(error);
        }
    }
    return total;
}

}  // namespace library
