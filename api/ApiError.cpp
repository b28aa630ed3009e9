/*
 * Turns a server's error object, a bare HTTP status or a JSON library exception text into the code
 * and message of an error.
 */
#include "api/ApiError.h"

#include "api/JsonFields.h"

namespace api {

void from_json(const nlohmann::json& j, ApiError& error) {
    error.code = jsonfields::toInt(j.at("code"));
    error.message = j.at("message").get<std::string>();
}

ApiError errorFromHttpStatus(int status) {
    switch (status) {
        case 400:
            return {4000, "Bad request"};
        case 401:
            return {4001, "Unauthorized"};
        case 403:
            return {4003, "Forbidden"};
        case 404:
            // The rows don't follow status x 10: 404 gives 4002 while 403 gives 4003.
            return {4002, "Not found"};
        case 500:
            return {5001, "Internal server error"};
        case 502:
            return {5002, "Bad gateway"};
        case 503:
            return {5003, "Service unavailable"};
        default:
            // For example, 418 gives code 4180 and "HTTP error 418".
            return {status * 10, "HTTP error " + std::to_string(status)};
    }
}

std::string withoutQuotedInput(const std::string& what) {
    const auto quoted = what.find("; last read:");
    // Without the marker the text is returned whole, as with a type error.
    return quoted == std::string::npos ? what : what.substr(0, quoted);
}

}  // namespace api
