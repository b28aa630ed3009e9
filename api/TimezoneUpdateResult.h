// The answer to a time zone update. Reading never fails; never written.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace api {

struct TimezoneUpdateResult {
    std::string timezone;  // empty unless the payload is an object with a string "timezone"
};

void from_json(const nlohmann::json& j, TimezoneUpdateResult& result);

}  // namespace api
