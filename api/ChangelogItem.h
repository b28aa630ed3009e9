// One line of a changelog detail ("added", "changed", "fixed", "removed", ...).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace api {

struct ChangelogItem {
    std::string type;
    std::string description;
};

void from_json(const nlohmann::json& j, ChangelogItem& item);
void to_json(nlohmann::json& j, const ChangelogItem& item);

}  // namespace api
