// The demo catalogue: owners, games and assets with their images, builds,
// files and changelogs, and the API answers built from them. Some entries
// are answered with the alternative keys the client's readers accept, chosen
// per entry by its "style". Read-only after construction but for
// publishPending(); any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace demo {

struct ImageSpec {
    std::string name;  // file name, "<key>-<width>x<height>.<ext>"
    int width = 0, height = 0;
    std::string extension;
};

class Catalogue {
public:
    // The built-in catalogue.
    static Catalogue seeded();
    // A catalogue in the source form that toJson writes. Throws
    // std::runtime_error (or the JSON library's error) when it is malformed.
    static Catalogue fromJson(const nlohmann::json& source);
    nlohmann::json toJson() const { return source; }

    // "base" is "https://host:port", the prefix of image and file URLs.
    // Each returns std::nullopt when nothing matches.
    nlohmann::json gamesPage(const std::string& base, const std::string& search, const std::string& type,
                             int page, int pageSize) const;
    std::optional<nlohmann::json> overview(const std::string& base, const std::string& user,
                                           const std::string& game) const;
    std::optional<nlohmann::json> changelog(const std::string& base, const std::string& user,
                                            const std::string& game) const;
    std::optional<nlohmann::json> changelogDetail(const std::string& base, const std::string& user,
                                                  const std::string& game, const std::string& entry) const;
    std::optional<nlohmann::json> publicUser(const std::string& base, const std::string& user) const;

    // An image named by the catalogue, with its size and format.
    std::optional<ImageSpec> image(const std::string& name) const;
    // A downloadable file: its size in bytes (files listed without a size
    // still download, with kUnlistedFileSize bytes).
    std::optional<int64_t> fileSize(const std::string& entryId, const std::string& build,
                                    const std::string& fileName) const;
    static constexpr int64_t kUnlistedFileSize = 48 * 1024;
    // The bytes of a playable build archive (a file with an "archive" kind),
    // or null for a generated file.
    std::shared_ptr<const std::string> archive(const std::string& entryId, const std::string& build,
                                               const std::string& fileName) const;
    // Makes the builds marked "unpublished" visible, newest first as they
    // stand; returns how many there are. Any thread.
    size_t publishPending();

    size_t entryCount() const;

    // Makes one more image name servable (the accounts' avatars). Before the
    // service starts only.
    void allowImage(const std::string& name) { extraImages.insert(name); }

private:
    explicit Catalogue(nlohmann::json source);
    const nlohmann::json* findEntry(const std::string& user, const std::string& game) const;
    const nlohmann::json* findUser(const std::string& user) const;

    // The entry's builds as the answers show them: unpublished ones left
    // out until publishPending().
    nlohmann::json visibleBuilds(const nlohmann::json& entry) const;

    nlohmann::json source;
    std::set<std::string> extraImages;
    // Made once at construction, read-only afterwards: "entry/build/name".
    std::map<std::string, std::shared_ptr<const std::string>> archives;
    // Shared by the copies a catalogue is moved through.
    std::shared_ptr<std::atomic<bool>> published = std::make_shared<std::atomic<bool>>(false);
};

// ASCII, Latin-1, Greek and Cyrillic upper case folded to lower case; other
// bytes unchanged. Used for the case-insensitive search.
std::string foldCase(const std::string& text);

// The text cut (at a character boundary) or padded with filler words to
// exactly `bytes` bytes.
std::string fitToBytes(const std::string& text, size_t bytes);

}  // namespace demo
