/*
 * Converts one changelog line both ways; both strings are required, and a failed read leaves the
 * caller's item unchanged.
 */
#include "api/ChangelogItem.h"

#include "api/JsonFields.h"

namespace api {

using namespace jsonfields;

void from_json(const nlohmann::json& j, ChangelogItem& item) {
    ChangelogItem read;
    read.type = requiredString(j, "type");
    read.description = requiredString(j, "description");
    item = std::move(read);
}

void to_json(nlohmann::json& j, const ChangelogItem& item) {
    j = nlohmann::json{{"type", item.type}, {"description", item.description}};
}

}  // namespace api
