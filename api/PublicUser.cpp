/*
 * Converts a user profile and its assets both ways, moving the result out only once everything was
 * read.
 */
#include "api/PublicUser.h"

#include "api/JsonFields.h"

namespace api {

using namespace jsonfields;

void from_json(const nlohmann::json& j, PublicUser& user) {
    PublicUser read;
    read.id = requiredString(j, "id");
    read.username = requiredString(j, "username");
    read.displayName = requiredString(j, "display_name");
    // An empty avatar string is accepted, but null or a missing key throws.
    read.avatar = requiredString(j, "avatar");
    const auto* assets = present(j, "public_assets");
    // Anything but an array leaves the list empty; inside an array, one asset that fails to
    // convert fails the whole profile.
    if (assets != nullptr && assets->is_array()) {
        read.publicAssets = assets->get<std::vector<PublicAsset>>();
    }
    user = std::move(read);
}

void to_json(nlohmann::json& j, const PublicUser& user) {
    j = nlohmann::json{{"id", user.id},
                       {"username", user.username},
                       {"display_name", user.displayName},
                       {"avatar", user.avatar},
                       {"public_assets", user.publicAssets}};
}

}  // namespace api
