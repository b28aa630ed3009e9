// What the WebSocket client logs of a received or sent text: whatever the
// text, the logged form has no "jwt" member left with its value, a text that
// is not JSON is shown by its size alone, and a log line shows that form
// whole or its first bytes, cut short.
#include "FuzzTarget.h"

#include "network/WebSocketClient.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace fuzz_websocket_redaction {

namespace {

bool onlyRedactedTokens(const nlohmann::json& value) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it.key() == "jwt" ? it.value() != "[REDACTED]" : !onlyRedactedTokens(it.value())) {
                return false;
            }
        }
    } else if (value.is_array()) {
        for (const auto& element : value) {
            if (!onlyRedactedTokens(element)) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

ORBALUNE_FUZZ_TARGET(websocket_redaction) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const bool isJson = nlohmann::json::accept(text);
    for (int indent : {-1, 2}) {
        const std::string logged = network::WebSocketClient::redactForLog(text, indent);
        // A log line shows the redacted form whole or its start, cut short.
        const std::string shown = network::WebSocketClient::shownInLog(text, indent);
        const std::string cut = "... (truncated)";
        if (shown != logged &&
            (shown.size() < cut.size() || shown.compare(shown.size() - cut.size(), cut.size(), cut) != 0 ||
             shown.size() - cut.size() > network::WebSocketClient::maxLoggedMessageBytes ||
             logged.compare(0, shown.size() - cut.size(), shown, 0, shown.size() - cut.size()) != 0)) {
            std::abort();
        }
        if (!isJson) {
            if (logged != "(" + std::to_string(size) + " bytes, not JSON)") {
                std::abort();
            }
            continue;
        }
        // Invalid UTF-8 inside strings is replaced, so the logged form is JSON again.
        const auto reparsed = nlohmann::json::parse(logged, nullptr, false);
        if (reparsed.is_discarded() || !onlyRedactedTokens(reparsed)) {
            std::abort();
        }
    }
    return 0;
}

}  // namespace fuzz_websocket_redaction
