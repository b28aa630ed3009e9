// The session's file, for desktops where no secret service answers: one
// file in the per-user data folder, readable by its owner alone, replaced
// atomically and wiped before it is replaced or removed. Plain object; every
// call touches the disk, so never from the frame thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace auth {

class SessionFile {
public:
    // Far above any session record; a bigger file is not one of ours.
    static constexpr std::size_t maxBytes = 64 * 1024;

    explicit SessionFile(std::filesystem::path path);

    const std::filesystem::path& path() const { return filePath; }
    // The file's text; nothing when there is no file, it cannot be read or
    // it is larger than maxBytes. The caller wipes the text.
    std::optional<std::string> read() const;
    // Writes a new file of mode 0600 beside the old one and renames it over
    // it, after wiping the old one's bytes. False when it could not.
    bool write(const std::string& text) const;
    // Overwrites the file's bytes, then removes it. True when no file is left.
    bool remove() const;

private:
    std::filesystem::path filePath;
};

}  // namespace auth
