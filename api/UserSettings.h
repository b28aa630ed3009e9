// The signed-in user's account settings. The writer leaves out
// suggestedTimezone, so settings handed on by the HTTP worker arrive without it.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace api {

struct UserSettings {
    std::string uid;
    std::string email;
    std::optional<std::string> timezone;
    std::optional<std::string> suggestedTimezone;  // only from a JSON string; never written
    std::optional<std::string> username;
    std::optional<std::string> displayName;
    std::optional<std::string> avatar;  // image URL
    bool setupCompleted = false;
};

void from_json(const nlohmann::json& j, UserSettings& settings);
void to_json(nlohmann::json& j, const UserSettings& settings);

}  // namespace api
