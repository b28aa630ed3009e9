// The error half of every API outcome: a numeric code telling its origin
// (server codes, codes derived from the HTTP status, client codes) and a text
// the pages show. Plain value; any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace api {

struct ApiError {
    int code = 0;
    std::string message;
};

// Reads {"code": number, "message": string} in that order, straight into
// `error`: a failure on "message" leaves an already-read code in place. Throws
// the JSON library's errors (missing key, wrong type, not an object).
void from_json(const nlohmann::json& j, ApiError& error);

// The default error for a non-2xx HTTP status (400 -> 4000 "Bad request",
// 404 -> 4002 "Not found", any other -> status x 10 "HTTP error <status>").
ApiError errorFromHttpStatus(int status);

// The text of a JSON library error fit for a log line or an error message:
// parse errors end by quoting the input they stopped at ("; last read: ..."),
// which is a server's answer (a token, for a sign-in); that part is cut off.
std::string withoutQuotedInput(const std::string& what);

}  // namespace api
