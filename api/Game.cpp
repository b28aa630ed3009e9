/*
 * Converts a game both ways, reducing three possible identifier keys to one. The result is moved
 * out only after every field was read, so a failure changes nothing for the caller.
 */
#include "api/Game.h"

#include "api/JsonFields.h"

namespace api {

using namespace jsonfields;

void from_json(const nlohmann::json& j, Game& game) {
    Game read;
    // Order matters: "uid", then "vanity_name", then "id". A present key that is not a string
    // throws; with none present, the error names "id".
    if (const auto* uid = present(j, "uid")) {
        read.id = uid->get<std::string>();
    } else if (const auto* vanity = present(j, "vanity_name")) {
        read.id = vanity->get<std::string>();
    } else {
        read.id = requiredString(j, "id");
    }
    read.name = requiredString(j, "name");
    read.description = optionalString(j, "description");
    read.thumbnail = optionalString(j, "thumbnail");
    read.coverImage = optionalString(j, "cover_image");
    game = std::move(read);
}

void to_json(nlohmann::json& j, const Game& game) {
    j = nlohmann::json{{"id", game.id},
                       {"name", game.name},
                       {"description", orNull(game.description)},
                       {"thumbnail", orNull(game.thumbnail)},
                       {"cover_image", orNull(game.coverImage)}};
}

}  // namespace api
