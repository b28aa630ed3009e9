#include "network/DownloadNaming.h"

#include "network/HttpsTransfer.h"
#include "platform/ControlCharacters.h"
#include "platform/Platform.h"

#include <SDL3/SDL.h>

#include <unistd.h>

#include <array>
#include <string>
#include <string_view>
#include <system_error>

namespace network {

namespace {

// An extension longer than this is not kept when a name is cut.
constexpr std::size_t maxKeptExtension = 32;
// The file system's limit when it does not say.
constexpr std::size_t defaultNameMax = 255;

// The longest prefix of `text` of at most `length` bytes that does not end
// inside a UTF-8 sequence.
std::string cutAtCharacter(const std::string& text, std::size_t length) {
    if (text.size() <= length) {
        return text;
    }
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xc0) == 0x80) {
        --length;
    }
    return text.substr(0, length);
}

// The compressed tar archives whose extension has two parts.
constexpr std::array<std::string_view, 8> compoundExtensions{".tar.gz", ".tar.xz",   ".tar.bz2", ".tar.zst",
                                                             ".tar.lz", ".tar.lzma", ".tar.Z",   ".tar.lz4"};

}  // namespace

std::string DownloadNaming::extensionOf(const std::string& name) {
    for (const std::string_view compound : compoundExtensions) {
        if (name.size() > compound.size() &&
            name.compare(name.size() - compound.size(), compound.size(), compound) == 0) {
            return name.substr(name.size() - compound.size());
        }
    }
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        return "";
    }
    return name.substr(dot);
}

std::filesystem::path DownloadNaming::defaultDirectory() {
    if (const char* downloads = SDL_GetUserFolder(SDL_FOLDER_DOWNLOADS); downloads != nullptr && *downloads) {
        return std::filesystem::u8path(downloads);
    }
    if (const char* home = SDL_GetUserFolder(SDL_FOLDER_HOME); home != nullptr && *home) {
        const std::filesystem::path folder = std::filesystem::u8path(home) / "Downloads";
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (std::filesystem::is_directory(folder, error)) {
            return folder;
        }
    }
    return std::filesystem::u8path(getCacheDirectory());
}

std::string DownloadNaming::safeFileName(const std::string& serverName, std::size_t nameMax) {
    if (serverName.find('\0') != std::string::npos) {
        return "";
    }
    const std::size_t separator = serverName.find_last_of("/\\");
    std::string name = separator == std::string::npos ? serverName : serverName.substr(separator + 1);
    if (name.empty() || name == "." || name == "..") {
        return "";
    }
    // Every character that is invisible or turns the text around (C0 and C1
    // controls, DEL, bidi controls, zero-width and other format characters)
    // becomes one "_": "evil\u202Etxt.exe" must not show as "evilexe.txt".
    std::string shown;
    shown.reserve(name.size());
    for (std::size_t at = 0; at < name.size();) {
        const platform::Utf8Sequence sequence = platform::decodeUtf8At(name, at);
        if (platform::isControlCharacter(sequence.codePoint)) {
            shown += '_';
        } else {
            shown.append(name, at, sequence.length);
        }
        at += sequence.length;
    }
    name = std::move(shown);
    // A leading dot would hide the file.
    if (name.front() == '.') {
        name.front() = '_';
    }
    const std::size_t limit =
        nameMax > TemporaryFile::nameOverhead + 1 ? nameMax - TemporaryFile::nameOverhead : 1;
    if (name.size() <= limit) {
        return name;
    }
    // "setup.tar.gz" keeps ".tar.gz", unless that is long: then only ".gz".
    std::string extension;
    if (const std::size_t dot = name.find('.', 1); dot != std::string::npos) {
        extension = name.substr(dot);
        if (extension.size() > maxKeptExtension) {
            extension = name.substr(name.rfind('.'));
        }
        if (extension.size() > maxKeptExtension || extension.size() >= limit) {
            extension.clear();
        }
    }
    const std::string stem = name.substr(0, name.size() - extension.size());
    return cutAtCharacter(stem, limit - extension.size()) + extension;
}

std::filesystem::path DownloadNaming::freePath(const std::filesystem::path& folder, const std::string& name,
                                               int attempt) {
    if (attempt <= 1) {
        return folder / std::filesystem::u8path(name);
    }
    // "setup-1.0.0.tar.gz" becomes "setup-1.0.0 (2).tar.gz": the number goes
    // before the whole extension, a compressed tar's two parts included, and
    // the dots of a version are not one. A leading dot is no extension.
    const std::size_t dot = name.size() - extensionOf(name).size();
    const std::string numbered =
        name.substr(0, dot) + " (" + std::to_string(attempt) + ")" + name.substr(dot);
    return folder / std::filesystem::u8path(numbered);
}

std::size_t DownloadNaming::nameMaxOf(const std::filesystem::path& folder) {
    const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<std::size_t>(limit) : defaultNameMax;
}

bool DownloadNaming::looksTemporary(const std::string& name) {
    const std::size_t suffixLength = std::char_traits<char>::length(TemporaryFile::suffix);
    return name.size() > TemporaryFile::nameOverhead && name.front() == '.' &&
           name.compare(name.size() - suffixLength, suffixLength, TemporaryFile::suffix) == 0 &&
           name[name.size() - suffixLength - 7] == '.';
}

}  // namespace network
