// The demo service's parsers of what clients and the command line send:
// fault specifications (text and JSON), base64url and token checks. The first
// byte picks the parser. Only the parsers' documented failures are allowed;
// base64url has one text per byte string, and a token is never valid without
// the service's signature.
#include "FuzzTarget.h"

#include "Crypto.h"
#include "Faults.h"
#include "Jwt.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace fuzz_demo_parsing {

ORBALUNE_FUZZ_TARGET(demo_parsing) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0:
            try {
                const demo::FaultRule rule = demo::Faults::parse(text);
                if (rule.route.empty() || rule.route[0] != '/') std::abort();
                // The service dumps what it stores with invalid UTF-8 replaced
                // (an error body may carry any bytes); that dump never throws.
                (void)rule.toJson().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            } catch (const std::invalid_argument&) {
            }
            break;
        case 1: {
            const auto j = nlohmann::json::parse(text, nullptr, false);
            try {
                const demo::FaultRule rule = demo::Faults::fromJson(j);
                if (rule.status < 100 || rule.status > 599 || rule.remaining == 0 || rule.remaining < -1 ||
                    rule.delayMs < 0 || rule.delayMs > 600000 || rule.bytes > (size_t{1} << 30))
                    std::abort();
            } catch (const std::invalid_argument&) {
            }
            break;
        }
        case 2: {
            std::string decoded;
            if (demo::base64UrlDecode(text, decoded) && demo::base64UrlEncode(decoded) != text) std::abort();
            if (!demo::base64UrlDecode(demo::base64UrlEncode(text), decoded) || decoded != text) std::abort();
            break;
        }
        default: {
            // A key the input cannot know: nothing it sends is valid.
            static const demo::Jwt jwt("fuzzing key that no input carries");
            nlohmann::json claims;
            if (jwt.verify(text, claims) == demo::Jwt::Check::Valid) std::abort();
            // A token the service issued is valid, and any one-byte change of it is not.
            static const std::string issued = jwt.issue("user-1", "a@b.test", 600);
            std::string changed = issued;
            const size_t at = text.empty() ? 0 : static_cast<unsigned char>(text[0]) % issued.size();
            const char with = text.size() > 1 ? text[1] : 'A';
            if (changed[at] == with) break;
            changed[at] = with;
            if (jwt.verify(changed, claims) == demo::Jwt::Check::Valid) std::abort();
            break;
        }
    }
    return 0;
}

}  // namespace fuzz_demo_parsing
