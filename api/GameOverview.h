// Everything the game overview page shows. The writer always writes "builds"
// and "newest_build"; newestBuild is the first of a non-empty builds list.
#pragma once

#include "api/Build.h"
#include "api/ChangelogEntry.h"
#include "api/Game.h"
#include "api/GameFile.h"
#include "api/GameImage.h"

#include <nlohmann/json_fwd.hpp>

#include <vector>

namespace api {

struct GameOverview {
    Game asset;
    Build newestBuild;
    std::vector<Build> builds;
    std::vector<GameImage> images;
    std::vector<GameFile> files;
    std::vector<ChangelogEntry> changelog;
};

void from_json(const nlohmann::json& j, GameOverview& overview);
void to_json(nlohmann::json& j, const GameOverview& overview);

}  // namespace api
