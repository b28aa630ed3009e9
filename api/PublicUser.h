// A user's public profile with their public assets. Lenient reader, fixed
// writer.
#pragma once

#include "api/PublicAsset.h"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

namespace api {

struct PublicUser {
    std::string id;
    std::string username;
    std::string displayName;
    std::string avatar;  // image URL
    std::vector<PublicAsset> publicAssets;
};

void from_json(const nlohmann::json& j, PublicUser& user);
void to_json(nlohmann::json& j, const PublicUser& user);

}  // namespace api
