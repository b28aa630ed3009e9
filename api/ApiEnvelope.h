// The result of every API call and worker request: a success flag, the
// payload and an optional error. Read from the server's JSON envelope with the
// payload type's own conversion; failures made on the client side use the same
// form through makeErrorEnvelope. Plain value; any thread.
#pragma once

#include "api/ApiError.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>

namespace api {

template <typename T>
struct ApiEnvelope {
    bool success = false;
    T data{};
    std::optional<ApiError> error;
};

// {"success": bool, "data": payload (read only on success), "error": object
// (read only on failure, when present and not null)}. Never catches: the JSON
// library's errors reach the caller.
template <typename T>
void from_json(const nlohmann::json& j, ApiEnvelope<T>& envelope) {
    envelope.success = j.at("success").template get<bool>();
    if (envelope.success) {
        envelope.data = j.at("data").template get<T>();
        envelope.error.reset();
        return;
    }
    const auto it = j.find("error");
    if (it != j.end() && !it->is_null()) {
        ApiError error;
        from_json(*it, error);
        envelope.error = std::move(error);
    } else {
        envelope.error.reset();
    }
}

// A failed envelope with a default payload and error {code, message}.
template <typename T>
ApiEnvelope<T> makeErrorEnvelope(int code, std::string message) {
    ApiEnvelope<T> envelope;
    envelope.error = ApiError{code, std::move(message)};
    return envelope;
}

}  // namespace api
