/*
 * Converts a public asset both ways. The reader tries a preferred key and then a second one for
 * several fields; the writer uses the second names, which the reader accepts, so a written asset
 * reads back with the same values.
 */
#include "api/PublicAsset.h"

#include "api/JsonFields.h"

namespace api {

using namespace jsonfields;

void from_json(const nlohmann::json& j, PublicAsset& asset) {
    PublicAsset read;
    const auto* vanity = present(j, "vanity_name");
    // The fallback is required: with neither "vanity_name" nor "id" the read throws. The owner
    // below follows the same rule.
    read.id = vanity ? vanity->get<std::string>() : requiredString(j, "id");
    const auto* userId = present(j, "user_id");
    read.userId = userId ? userId->get<std::string>() : requiredString(j, "owner_user_id");
    // A missing name becomes an empty string and is written as "", not null.
    read.username = optionalString(j, "username").value_or(std::string());
    read.name = requiredString(j, "name");
    read.description = optionalString(j, "description");
    // The fallback applies only when "type" is missing or null; a "type" of another JSON type
    // throws.
    read.type = present(j, "type") ? optionalString(j, "type") : optionalString(j, "asset_type");
    read.thumbnail =
        present(j, "thumbnail") ? optionalString(j, "thumbnail") : optionalString(j, "cover_image_url");
    asset = std::move(read);
}

void to_json(nlohmann::json& j, const PublicAsset& asset) {
    j = nlohmann::json{{"id", asset.id},
                       {"owner_user_id", asset.userId},
                       {"username", asset.username},
                       {"name", asset.name},
                       {"description", orNull(asset.description)},
                       {"type", orNull(asset.type)},
                       {"cover_image_url", orNull(asset.thumbnail)}};
}

}  // namespace api
