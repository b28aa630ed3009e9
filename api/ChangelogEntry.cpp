/*
 * Converts a changelog entry both ways. Only uid and title must be there; the other fields may be
 * missing or null, and the writer gives them as null so that its key set stays the same.
 */
#include "api/ChangelogEntry.h"

#include "api/JsonFields.h"

namespace api {

using namespace jsonfields;

void from_json(const nlohmann::json& j, ChangelogEntry& entry) {
    ChangelogEntry read;
    read.uid = requiredString(j, "uid");
    read.title = requiredString(j, "title");
    read.description = optionalString(j, "description");
    read.demoUrl = optionalString(j, "demo_url");
    // A numeric build id is accepted too: 12 becomes "12" and is written back as text.
    read.buildId = optionalStringOrNumber(j, "build_id");
    read.createdAt = optionalString(j, "created_at");
    entry = std::move(read);
}

void to_json(nlohmann::json& j, const ChangelogEntry& entry) {
    j = nlohmann::json{{"uid", entry.uid},
                       {"title", entry.title},
                       {"description", orNull(entry.description)},
                       {"demo_url", orNull(entry.demoUrl)},
                       {"build_id", orNull(entry.buildId)},
                       {"created_at", orNull(entry.createdAt)}};
}

}  // namespace api
