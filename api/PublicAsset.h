// One public asset (a game or other published item) as the profile and the
// games list carry it. Lenient reader, fixed writer (one key per field).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace api {

struct PublicAsset {
    std::string id;        // URL identifier: the vanity name when there is one
    std::string userId;    // the owner
    std::string username;  // the owner's user name; may be empty
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> type;
    std::optional<std::string> thumbnail;  // image URL
};

void from_json(const nlohmann::json& j, PublicAsset& asset);
void to_json(nlohmann::json& j, const PublicAsset& asset);

}  // namespace api
