// The WebSocket client's receive path on arbitrary parts: the input is a
// series of records (a flags byte, a length byte, that many bytes), each one
// part as the library hands it over (flags bit 0: the last part of a message;
// bits 1-3: the part repeated up to 8 times), joined under a small cap, every
// whole message parsed and dispatched once. A joined message equals its
// parts; nothing over the cap is ever handed on. Log output is discarded.
#include "FuzzTarget.h"

#include "network/WebSocketClient.h"
#include "network/WebSocketMessageBuffer.h"

#include <SDL3/SDL.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace fuzz_websocket_receive {

namespace {

constexpr std::size_t cap = 2048;

void discard(void*, int, SDL_LogPriority, const char*) {}

network::WebSocketClient& client() {
    static auto instance = [] {
        auto made = std::make_unique<network::WebSocketClient>("wss://localhost:1/api/v1/public/websocket",
                                                               "quorvex");
        made->setOnMessage([](const nlohmann::json& message) {
            if (!message.is_object() || !message.contains("action") || !message["action"].is_string()) {
                std::abort();
            }
        });
        made->setOnError([](const std::string&) {});
        return made;
    }();
    return *instance;
}

// A login URL would be opened in the browser: those messages are parsed but
// not dispatched.
bool opensBrowser(const std::string& text) {
    const auto message = nlohmann::json::parse(text, nullptr, false);
    return message.is_object() && message.value("action", nlohmann::json()) == "login_url";
}

}  // namespace

ORBALUNE_FUZZ_SETUP(websocket_receive) {
    SDL_SetLogPriority(SDL_LOG_CATEGORY_APPLICATION, SDL_LOG_PRIORITY_VERBOSE);
    SDL_SetLogOutputFunction(discard, nullptr);
}

ORBALUNE_FUZZ_TARGET(websocket_receive) {
    network::WebSocketMessageBuffer buffer(cap);
    std::string expected;
    std::size_t at = 0;
    while (at + 2 <= size) {
        const bool final = (data[at] & 1) != 0;
        const int repeat = 1 + ((data[at] >> 1) & 7);
        const std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
        std::string part(reinterpret_cast<const char*>(data + at + 2), length);
        at += 2 + length;
        for (int i = 1; i < repeat; ++i) {
            part += part.substr(0, length);
        }
        expected += part;
        const auto outcome = buffer.add(part.data(), part.size(), final);
        if (!final) {
            if (outcome != network::WebSocketMessageBuffer::Outcome::Partial) {
                std::abort();
            }
            continue;
        }
        if (outcome == network::WebSocketMessageBuffer::Outcome::Dropped) {
            if (expected.size() <= cap || buffer.droppedBytes() != expected.size()) {
                std::abort();
            }
        } else {
            const std::string message = buffer.take();
            if (message != expected || message.size() > cap) {
                std::abort();
            }
            if (!opensBrowser(message)) {
                client().handleMessage(message);
            }
        }
        expected.clear();
    }
    return 0;
}

}  // namespace fuzz_websocket_receive
