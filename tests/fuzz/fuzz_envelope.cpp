// Envelope reading on arbitrary JSON: the only failures allowed are the JSON
// library's own exceptions, and a read envelope is consistent.
#include "FuzzTarget.h"

#include "api/ApiEnvelope.h"
#include "api/ChangelogEntry.h"
#include "api/GamesPage.h"
#include "api/LoginResponse.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace fuzz_envelope {

namespace {

template <typename T>
void readEnvelope(const nlohmann::json& body) {
    try {
        const auto envelope = body.get<api::ApiEnvelope<T>>();
        if (envelope.success && envelope.error) {
            std::abort();  // a successful envelope never carries an error
        }
    } catch (const nlohmann::json::exception&) {
    }
}

}  // namespace

ORBALUNE_FUZZ_TARGET(envelope) {
    const auto body = nlohmann::json::parse(data, data + size, nullptr, false);
    if (body.is_discarded()) {
        return 0;
    }
    readEnvelope<nlohmann::json>(body);
    readEnvelope<api::GamesPage>(body);
    readEnvelope<std::vector<api::ChangelogEntry>>(body);
    readEnvelope<LoginResponse>(body);
    try {
        api::ApiError error;
        api::from_json(body, error);
    } catch (const nlohmann::json::exception&) {
    }
    return 0;
}

}  // namespace fuzz_envelope
