// One changelog entry; also the header of a changelog detail.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace api {

struct ChangelogEntry {
    std::string uid;
    std::string title;
    std::optional<std::string> description;
    std::optional<std::string> demoUrl;
    std::optional<std::string> buildId;
    std::optional<std::string> createdAt;
};

void from_json(const nlohmann::json& j, ChangelogEntry& entry);
void to_json(nlohmann::json& j, const ChangelogEntry& entry);

}  // namespace api
