// One downloadable file of a game or build. Only url, name, type and size are
// written; os, arch, channel and buildId are read but never handed on.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace api {

struct GameFile {
    std::string url;
    std::optional<std::string> name;
    std::optional<std::string> type;
    std::optional<std::string> os;
    std::optional<std::string> arch;
    std::optional<std::string> channel;
    std::optional<std::string> buildId;
    std::optional<std::int64_t> size;  // bytes
};

void from_json(const nlohmann::json& j, GameFile& file);
void to_json(nlohmann::json& j, const GameFile& file);

}  // namespace api
