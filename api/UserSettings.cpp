/*
 * Converts the account settings both ways. The uid, e-mail and setup flag are required, the rest
 * is optional, and the caller's settings change only after a complete read.
 */
#include "api/UserSettings.h"

#include "api/JsonFields.h"

namespace api {

using namespace jsonfields;

void from_json(const nlohmann::json& j, UserSettings& settings) {
    UserSettings read;
    read.uid = requiredString(j, "uid");
    read.email = requiredString(j, "email");
    // Needs a JSON boolean: 1 or "true" throws.
    read.setupCompleted = j.at("setup_completed").get<bool>();
    read.timezone = optionalString(j, "timezone");
    const auto* suggested = present(j, "suggested_timezone");
    // The type is checked here because optionalString would throw on a non-string; a bad
    // suggestion is dropped, while a bad "timezone" fails the read.
    if (suggested != nullptr && suggested->is_string()) {
        read.suggestedTimezone = suggested->get<std::string>();
    }
    read.username = optionalString(j, "username");
    read.displayName = optionalString(j, "display_name");
    read.avatar = optionalString(j, "avatar");
    settings = std::move(read);
}

// Unset optionals are written as null, which the reader takes as absent, so they come back unset.
void to_json(nlohmann::json& j, const UserSettings& settings) {
    j = nlohmann::json{{"uid", settings.uid},
                       {"email", settings.email},
                       {"setup_completed", settings.setupCompleted},
                       {"timezone", orNull(settings.timezone)},
                       {"username", orNull(settings.username)},
                       {"display_name", orNull(settings.displayName)},
                       {"avatar", orNull(settings.avatar)}};
}

}  // namespace api
