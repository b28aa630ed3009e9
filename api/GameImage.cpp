/*
 * Converts a gallery image both ways; only the URL is required.
 */
#include "api/GameImage.h"

#include "api/JsonFields.h"

namespace api {

using namespace jsonfields;

void from_json(const nlohmann::json& j, GameImage& image) {
    GameImage read;
    read.url = requiredString(j, "url");
    read.alt = optionalString(j, "alt");
    // A missing width stays without a value, which is distinct from 0, and is written as null. A
    // fractional one is cut: 640.9 gives 640.
    if (const auto* width = present(j, "width")) {
        read.width = toInt(*width);
    }
    if (const auto* height = present(j, "height")) {
        read.height = toInt(*height);
    }
    image = std::move(read);
}

void to_json(nlohmann::json& j, const GameImage& image) {
    j = nlohmann::json{{"url", image.url},
                       {"alt", orNull(image.alt)},
                       {"width", orNull(image.width)},
                       {"height", orNull(image.height)}};
}

}  // namespace api
