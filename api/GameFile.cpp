/*
 * Converts a downloadable file both ways, accepting two key names for some fields. The writer uses
 * "url", "name" and "type", which the reader also understands, so written files can be read again.
 */
#include "api/GameFile.h"

#include "api/JsonFields.h"

namespace api {

using namespace jsonfields;

void from_json(const nlohmann::json& j, GameFile& file) {
    GameFile read;
    const auto* cdnUrl = present(j, "cdn_url");
    read.url = cdnUrl ? cdnUrl->get<std::string>() : requiredString(j, "url");
    read.name = present(j, "filename") ? optionalString(j, "filename") : optionalString(j, "name");
    // Without "type" the system name stands in: {"os": "linux"} gives both type and os "linux".
    read.type = present(j, "type") ? optionalString(j, "type") : optionalString(j, "os");
    read.os = optionalStringOrNumber(j, "os");
    read.arch = optionalStringOrNumber(j, "arch");
    read.channel = optionalStringOrNumber(j, "channel");
    read.buildId = optionalStringOrNumber(j, "build_id");
    // Read as 64 bits, since a file of 3000000000 bytes would not fit an int.
    if (const auto* size = present(j, "size")) {
        read.size = toInt64(*size);
    }
    file = std::move(read);
}

void to_json(nlohmann::json& j, const GameFile& file) {
    j = nlohmann::json{{"url", file.url},
                       {"name", orNull(file.name)},
                       {"type", orNull(file.type)},
                       {"size", orNull(file.size)}};
}

}  // namespace api
