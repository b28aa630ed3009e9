/*
 * Converts a build from the server's JSON and back, settling several identifier forms into one
 * text. The reader picks the identifier first, then the version, which must be there, then the
 * optional fields. It fills a local record and moves it out last, so an exception leaves the
 * caller's build as it was.
 */
#include "api/Build.h"

#include "api/JsonFields.h"

namespace api {

using namespace jsonfields;

void from_json(const nlohmann::json& j, Build& build) {
    Build read;
    const auto* buildId = present(j, "build_id");
    const auto* uid = present(j, "uid");
    const auto* id = present(j, "id");
    // Text wins over numbers, and "build_id" over "uid". When text is found, "id" is not read and
    // stays 0.
    if (buildId != nullptr && buildId->is_string()) {
        read.buildId = buildId->get<std::string>();
    } else if (uid != nullptr && uid->is_string()) {
        read.buildId = uid->get<std::string>();
    } else if (buildId != nullptr && buildId->is_number_integer()) {
        // A number keeps its value as the text the writer writes back.
        read.buildId = *optionalStringOrNumber(j, "build_id");
        // {"build_id": 42, "id": 7} gives buildId "42" and id 7; only "42" is written back.
        if (id != nullptr) {
            read.id = toInt(*id);
        }
    } else if (id != nullptr) {
        // {"id": 7} fills both fields, so the writer answers with "build_id": "7" and not with
        // "id".
        read.id = toInt(*id);
        read.buildId = std::to_string(read.id);
    }
    read.version = requiredString(j, "version");
    read.buildType = optionalStringOrNumber(j, "build_type");
    read.os = optionalStringOrNumber(j, "os");
    read.arch = optionalStringOrNumber(j, "arch");
    read.channel = optionalStringOrNumber(j, "channel");
    read.createdAt = optionalStringOrNumber(j, "created_at");
    build = std::move(read);
}

void to_json(nlohmann::json& j, const Build& build) {
    j = nlohmann::json::object();
    // Reached when no identifier was read or its text was empty; a default build therefore writes
    // "id": 0.
    if (build.buildId.empty()) {
        j["id"] = build.id;
    } else {
        j["build_id"] = build.buildId;
    }
    j["version"] = build.version;
    if (build.buildType) {
        j["build_type"] = *build.buildType;
    }
    if (build.os) {
        j["os"] = *build.os;
    }
    if (build.arch) {
        j["arch"] = *build.arch;
    }
    if (build.channel) {
        j["channel"] = *build.channel;
    }
    // Unlike the optional keys above, which are left out when unset, this one is written as null.
    j["created_at"] = orNull(build.createdAt);
}

}  // namespace api
