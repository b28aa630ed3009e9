// One build of a game. The identifier comes as text ("build_id" or "uid"), as
// an integer in "build_id" (kept in full as its decimal text) or as the number
// "id"; the writer writes "build_id" once the text is known and "id"
// otherwise.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace api {

struct Build {
    int id = 0;
    std::string buildId;
    std::string version;
    std::optional<std::string> buildType;
    std::optional<std::string> os;
    std::optional<std::string> arch;
    std::optional<std::string> channel;
    std::optional<std::string> createdAt;
};

void from_json(const nlohmann::json& j, Build& build);
void to_json(nlohmann::json& j, const Build& build);

}  // namespace api
