// Reading helpers shared by the record conversions, so that every record
// applies the same rules: "present" means the key exists and is not null;
// required keys go through at(); every failure is the JSON library's own
// exception. Not part of the records' interface.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace api::jsonfields {

// The value of key when the key is present (exists and is not null), else
// nullptr; also nullptr when j is not an object.
const nlohmann::json* present(const nlohmann::json& j, const char* key);
// The value at key when it is present and holds an array, else nullptr.
const nlohmann::json* presentArray(const nlohmann::json& j, const char* key);

// A JSON integer, unsigned integer, floating-point number (truncated toward
// zero, limited to the range of int) or boolean (0 or 1); type error 302
// "type must be number, but is ..." for anything else.
int toInt(const nlohmann::json& value);
// A JSON integer, unsigned integer or floating-point number (truncated toward
// zero, limited to the range of int64); type error 302 for anything else, a
// boolean included.
std::int64_t toInt64(const nlohmann::json& value);

// The required string at key (out-of-range error 403 when missing, type error
// 302 when not a string, 304 when j is not an object).
std::string requiredString(const nlohmann::json& j, const char* key);
// The string at key when present (type error 302 when it is not a string).
std::optional<std::string> optionalString(const nlohmann::json& j, const char* key);
// Optional string or number: a string as it is, an integer written in full in
// decimal; anything else, null or absent gives no value.
std::optional<std::string> optionalStringOrNumber(const nlohmann::json& j, const char* key);

// The JSON value of an optional: the value, or null.
template <typename T>
nlohmann::json orNull(const std::optional<T>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace api::jsonfields
