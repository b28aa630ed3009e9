// The game itself, inside a game overview. The identifier is always written
// under "id", whichever key the server used.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace api {

struct Game {
    std::string id;
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> thumbnail;
    std::optional<std::string> coverImage;
};

void from_json(const nlohmann::json& j, Game& game);
void to_json(nlohmann::json& j, const Game& game);

}  // namespace api
