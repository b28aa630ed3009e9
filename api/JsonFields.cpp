#include "api/JsonFields.h"

#include <cmath>
#include <limits>

namespace api::jsonfields {

namespace {

[[noreturn]] void throwNotNumber(const nlohmann::json& value) {
    throw nlohmann::json::type_error::create(
        302, std::string("type must be number, but is ") + value.type_name(), &value);
}

// Truncates toward zero and limits to [low, high]: a cast of a value outside
// the target's range would be undefined behaviour.
template <typename Int>
Int truncated(double number) {
    constexpr auto low = static_cast<double>(std::numeric_limits<Int>::min());
    constexpr auto high = static_cast<double>(std::numeric_limits<Int>::max());
    const double whole = std::trunc(number);
    if (whole <= low) {
        return std::numeric_limits<Int>::min();
    }
    if (whole >= high) {
        return std::numeric_limits<Int>::max();
    }
    return static_cast<Int>(whole);
}

}  // namespace

const nlohmann::json* present(const nlohmann::json& j, const char* key) {
    if (!j.is_object()) {
        return nullptr;
    }
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
        return nullptr;
    }
    return &*it;
}

const nlohmann::json* presentArray(const nlohmann::json& j, const char* key) {
    const auto* value = present(j, key);
    return value != nullptr && value->is_array() ? value : nullptr;
}

int toInt(const nlohmann::json& value) {
    if (value.is_number_float()) {
        return truncated<int>(value.get<double>());
    }
    // Integers (wrapped into int as the library does) and booleans; the
    // library's type error 302 for everything else.
    return value.get<int>();
}

std::int64_t toInt64(const nlohmann::json& value) {
    if (value.is_number_float()) {
        return truncated<std::int64_t>(value.get<double>());
    }
    if (!value.is_number()) {
        throwNotNumber(value);
    }
    return value.get<std::int64_t>();
}

std::string requiredString(const nlohmann::json& j, const char* key) { return j.at(key).get<std::string>(); }

std::optional<std::string> optionalString(const nlohmann::json& j, const char* key) {
    if (const auto* value = present(j, key)) {
        return value->get<std::string>();
    }
    return std::nullopt;
}

std::optional<std::string> optionalStringOrNumber(const nlohmann::json& j, const char* key) {
    const auto* value = present(j, key);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (value->is_string()) {
        return value->get<std::string>();
    }
    // Written in full: a number cut to int would come back as another value.
    if (value->is_number_unsigned()) {
        return std::to_string(value->get<std::uint64_t>());
    }
    if (value->is_number_integer()) {
        return std::to_string(value->get<std::int64_t>());
    }
    return std::nullopt;
}

}  // namespace api::jsonfields
