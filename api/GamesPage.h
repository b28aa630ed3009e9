// One page of the games list.
#pragma once

#include "api/PublicAsset.h"

#include <nlohmann/json_fwd.hpp>

#include <vector>

namespace api {

struct GamesPage {
    int page = 0;
    int pageSize = 0;
    int total = 0;
    int totalPages = 0;
    std::vector<PublicAsset> games;
};

void from_json(const nlohmann::json& j, GamesPage& page);
void to_json(nlohmann::json& j, const GamesPage& page);

}  // namespace api
