// The bytes of the regular files under a folder, symbolic links not followed.
// A folder that cannot be read counts what was read before the error. Any
// thread; reads the disk.
#pragma once

#include <cstdint>
#include <filesystem>

namespace library {

std::uint64_t sizeOnDisk(const std::filesystem::path& folder);

}  // namespace library
