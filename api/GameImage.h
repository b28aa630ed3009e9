// One image of a game's gallery.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace api {

struct GameImage {
    std::string url;
    std::optional<std::string> alt;
    std::optional<int> width;
    std::optional<int> height;
};

void from_json(const nlohmann::json& j, GameImage& image);
void to_json(nlohmann::json& j, const GameImage& image);

}  // namespace api
