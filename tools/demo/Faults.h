// Fault rules that make the service misbehave on purpose, so the client's
// failure paths meet real traffic: a route made slow, answered with a given
// status and body, with invalid JSON, an image cut short, a body that stops
// half-way, the connection closed without an answer, or the channel dropped. Rules come from the
// command line and from the control endpoint; one mutex; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace demo {

struct FaultRule {
    enum class Kind { Delay, Status, BadJson, Truncate, Short, Stall, Close, DropChannel };

    int id = 0;
    std::string route;  // an exact path, or a prefix ending in '*'
    Kind kind = Kind::Delay;
    int delayMs = 0;     // Delay (also before any other kind when set)
    int status = 500;    // Status
    std::string body;    // Status; empty: an error envelope for the status
    size_t bytes = 0;    // Truncate, Short, Stall: bytes kept (0: half); DropChannel: messages sent first
    int remaining = -1;  // how many more requests it applies to; -1: all

    bool matches(const std::string& path) const;
    nlohmann::json toJson() const;
};

class Faults {
public:
    // "ROUTE=[N*]KIND[:ARG]" with KIND delay:MS, status:CODE[:BODY], badjson,
    // truncate[:BYTES], short[:BYTES], stall[:BYTES], close or drop[:MESSAGES]. Throws
    // std::invalid_argument with a readable text when malformed.
    static FaultRule parse(const std::string& spec);
    // The control endpoint's JSON form: {"route", "kind", "delay_ms", "status",
    // "body", "bytes", "times"}. Throws std::invalid_argument.
    static FaultRule fromJson(const nlohmann::json& j);

    int add(FaultRule rule);
    void clear();
    nlohmann::json list() const;

    // The first rule for this path, counting it as used; only rules of the
    // given kinds (channel rules are taken by the channel, the rest by
    // requests).
    std::optional<FaultRule> take(const std::string& path, bool channel);

private:
    mutable std::mutex rulesMutex;  // guards rules and nextId
    std::vector<FaultRule> rules;
    int nextId = 1;
};

}  // namespace demo
