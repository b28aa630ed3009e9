// The names build file downloads are saved under: the folder they go to,
// a server-given name made safe for the file system, the " (2)" of a name
// that is taken, and what a temporary file of an unfinished download looks
// like. Pure functions apart from defaultDirectory(); any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace network {

class DownloadNaming {
public:
    // The folder downloads go to by default: SDL's Downloads folder; when the
    // system names none, ~/Downloads (created when missing); else the per-user
    // data folder. Main thread (SDL's folder look-up).
    static std::filesystem::path defaultDirectory();

    // The name a server-given name is saved under: its last path component,
    // control characters (C0, C1, bidi and invisible format characters, each
    // one "_") and a leading dot replaced by "_", cut (keeping the
    // extension, at a character boundary) so that its temporary name fits in
    // `nameMax` bytes. "" when it is refused (empty, ".", "..", or holding a
    // NUL byte).
    static std::string safeFileName(const std::string& serverName, std::size_t nameMax = 255);
    // The extension a number goes before: ".tar.gz" (and the other
    // compressed tars) whole, else what follows the last dot; "" for a name
    // without one or a dotfile such as ".config".
    static std::string extensionOf(const std::string& name);
    // `directory`/`name`, or with " (2)", " (3)" … before the extension when
    // that file exists.
    static std::filesystem::path freePath(const std::filesystem::path& directory, const std::string& name,
                                          int attempt);
    // The longest file name the folder's file system takes.
    static std::size_t nameMaxOf(const std::filesystem::path& folder);
    // True for ".<name>.XXXXXX.part", the names TemporaryFile gives.
    static bool looksTemporary(const std::string& name);
};

}  // namespace network
