/*
 * Reads the time zone out of an update's answer, treating every unexpected shape as an empty one.
 */
#include "api/TimezoneUpdateResult.h"

#include <nlohmann/json.hpp>

namespace api {

void from_json(const nlohmann::json& j, TimezoneUpdateResult& result) {
    // Cleared first, so the paths that assign nothing don't leave an earlier zone in a reused
    // result.
    result.timezone.clear();
    if (!j.is_object()) {
        return;
    }
    const auto it = j.find("timezone");
    if (it != j.end() && it->is_string()) {
        result.timezone = it->get<std::string>();
    }
}

}  // namespace api
