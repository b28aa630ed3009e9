/*
 * Gathers the game, its builds, images, files and changelog into one record and writes them back.
 * The build keys are reduced so that the newest build and the build list agree. The game is
 * required; the lists may be missing.
 */
#include "api/GameOverview.h"

#include "api/JsonFields.h"

namespace api {

using namespace jsonfields;

void from_json(const nlohmann::json& j, GameOverview& overview) {
    GameOverview read;
    read.asset = j.at("asset").get<Game>();

    // A non-empty "builds" list wins; else the single "build" or
    // "newest_build"; else no build at all.
    const auto* builds = presentArray(j, "builds");
    if (builds != nullptr && !builds->empty()) {
        read.builds = builds->get<std::vector<Build>>();
        // Takes the server's order as it is; nothing is sorted or compared here.
        read.newestBuild = read.builds.front();
    } else if (const auto* build = present(j, "build")) {
        read.newestBuild = build->get<Build>();
        // The single build also becomes a list of one, so readers of either field see it.
        read.builds = {read.newestBuild};
    } else if (const auto* newest = present(j, "newest_build")) {
        read.newestBuild = newest->get<Build>();
        read.builds = {read.newestBuild};
    }

    // For this list and the two below, a missing, null or non-array value gives an empty list, but
    // one bad element throws and fails the whole read.
    if (const auto* images = presentArray(j, "images")) {
        read.images = images->get<std::vector<GameImage>>();
    }
    if (const auto* files = presentArray(j, "files")) {
        read.files = files->get<std::vector<GameFile>>();
    }
    if (const auto* changelog = presentArray(j, "changelog")) {
        read.changelog = changelog->get<std::vector<ChangelogEntry>>();
    }
    overview = std::move(read);
}

// With no build read, "builds" is an empty array and "newest_build" is still an object, holding a
// default build.
void to_json(nlohmann::json& j, const GameOverview& overview) {
    j = nlohmann::json{{"asset", overview.asset},   {"newest_build", overview.newestBuild},
                       {"builds", overview.builds}, {"images", overview.images},
                       {"files", overview.files},   {"changelog", overview.changelog}};
}

}  // namespace api
