// HttpClient::parseResponse on arbitrary bodies and statuses: it never
// throws, every failure is an envelope with an error that quotes nothing of
// the body through the JSON parser, and a success carries none. The log
// output is discarded (the lines are still formatted).
#include "FuzzTarget.h"

#include "network/HttpClient.h"

#include <SDL3/SDL.h>
#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace fuzz_parse_response {

namespace {

void discard(void*, int, SDL_LogPriority, const char*) {}

network::HttpClient& client() {
    static network::HttpClient instance("https://localhost:8443");
    return instance;
}

template <typename T>
void check(const httplib::Response& response, bool logBody, bool mayFailWithoutError) {
    const auto envelope = client().parseResponse<T>(response, "https://localhost:8443/fuzz", logBody);
    if (envelope.success && envelope.error) {
        std::abort();
    }
    // The parser's quote of the body never reaches the error text.
    if (envelope.error && envelope.error->message.find("last read") != std::string::npos) {
        std::abort();
    }
    // Only a 2xx envelope that says "success": false may come without error.
    if (!envelope.success && !envelope.error && !mayFailWithoutError) {
        std::abort();
    }
}

}  // namespace

ORBALUNE_FUZZ_SETUP(parse_response) {
    SDL_SetLogPriority(SDL_LOG_CATEGORY_APPLICATION, SDL_LOG_PRIORITY_VERBOSE);
    SDL_SetLogOutputFunction(discard, nullptr);
}

ORBALUNE_FUZZ_TARGET(parse_response) {
    static const int statuses[] = {200, 201, 204, 299, 301, 400, 401, 403, 404, 418, 500, 502, 503, 100};
    if (size < 1) {
        return 0;
    }
    httplib::Response response;
    response.status = statuses[(data[0] & 0x3F) % (sizeof(statuses) / sizeof(statuses[0]))];
    const bool logBody = (data[0] & 0x80) != 0;
    response.body.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    if ((data[0] & 0x40) != 0) {
        response.headers.emplace("Content-Type", "application/json");
        response.headers.emplace("X-Fuzz", response.body.substr(0, 16));
    }
    const bool is2xx = response.status >= 200 && response.status <= 299;
    check<nlohmann::json>(response, logBody, is2xx);
    check<api::GamesPage>(response, logBody, is2xx);
    check<api::GameOverview>(response, logBody, is2xx);
    check<std::vector<api::ChangelogEntry>>(response, logBody, is2xx);
    check<api::ChangelogDetail>(response, logBody, is2xx);
    check<api::UserSettings>(response, logBody, is2xx);
    check<LoginResponse>(response, logBody, is2xx);
    return 0;
}

}  // namespace fuzz_parse_response
