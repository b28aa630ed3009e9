/*
 * Reads fault rules from two notations, a command-line string and a JSON object, and hands them
 * out to requests by path. parse and fromJson only build and check a rule; it takes effect once
 * add gives it an id and appends it to the list. take then searches that list from the front and
 * uses up counted rules. Parsing touches no shared state, while add, clear, list and take hold
 * rulesMutex for their whole body.
 */
#include "Faults.h"

#include <stdexcept>

namespace demo {
namespace {

// Bounds of a rule's numbers, whichever form it comes in.
constexpr int kMaxDelayMs = 600000;
// Must stay within int, because number() parses and compares in int.
constexpr int kMaxCount = 1 << 30;  // bytes kept, messages sent first
constexpr int kMaxTimes = 1000000;

// The inverse of kindFromName. toJson writes these words and both parsers read them back, so a new
// kind needs the same word in both functions.
const char* kindName(FaultRule::Kind k) {
    switch (k) {
        case FaultRule::Kind::Delay:
            return "delay";
        case FaultRule::Kind::Status:
            return "status";
        case FaultRule::Kind::BadJson:
            return "badjson";
        case FaultRule::Kind::Truncate:
            return "truncate";
        case FaultRule::Kind::Short:
            return "short";
        case FaultRule::Kind::Stall:
            return "stall";
        case FaultRule::Kind::Close:
            return "close";
        case FaultRule::Kind::DropChannel:
            return "drop";
    }
    return "?";
}

FaultRule::Kind kindFromName(const std::string& name) {
    if (name == "delay") return FaultRule::Kind::Delay;
    if (name == "status") return FaultRule::Kind::Status;
    if (name == "badjson") return FaultRule::Kind::BadJson;
    if (name == "truncate") return FaultRule::Kind::Truncate;
    if (name == "short") return FaultRule::Kind::Short;
    if (name == "stall") return FaultRule::Kind::Stall;
    if (name == "close") return FaultRule::Kind::Close;
    if (name == "drop") return FaultRule::Kind::DropChannel;
    throw std::invalid_argument("unknown fault kind \"" + name + "\"");
}

// std::stoi stops at the first character that is not a digit, so the whole text must be used up:
// "5x" uses 1 of 2 characters and is refused. Empty text, which a missing argument gives, is
// refused too.
int number(const std::string& text, const char* what, int low, int high) {
    size_t used = 0;
    int value = 0;
    try {
        value = std::stoi(text, &used);
    } catch (const std::exception&) {
        // Text without digits and values too big for int both throw. Zero sends them to the
        // refusal below, so callers see one exception type.
        used = 0;
    }
    if (used == 0 || used != text.size() || value < low || value > high) {
        throw std::invalid_argument(std::string("bad ") + what + " \"" + text + "\"");
    }
    return value;
}

// An optional member of a fault's JSON form: an integer (a whole-valued
// number such as 5.0 too) within [low, high], or the fallback when absent.
// Anything else, a float out of every integer's range included, is refused
// before it is converted.
long long boundedMember(const nlohmann::json& j, const char* name, long long fallback, long long low,
                        long long high) {
    const auto found = j.find(name);
    if (found == j.end()) return fallback;
    long long value = 0;
    if (found->is_number_integer()) {
        if (found->is_number_unsigned()) {
            const auto unsignedValue = found->get<unsigned long long>();
            // Compared while still unsigned, since a huge value could turn negative in the cast
            // and pass as small. This relies on high not being negative.
            if (unsignedValue > static_cast<unsigned long long>(high)) {
                throw std::invalid_argument(std::string("bad ") + name);
            }
            value = static_cast<long long>(unsignedValue);
        } else {
            value = found->get<long long>();
        }
    } else if (found->is_number_float()) {
        const double number = found->get<double>();
        // Compared as doubles first: converting one outside long long's range
        // is undefined.
        if (!(number >= static_cast<double>(low) && number <= static_cast<double>(high)) ||
            number != static_cast<double>(static_cast<long long>(number))) {
            // The range test is written negated so that NaN, which fails both comparisons, is
            // refused as well. 5.5 is refused because converting it gives 5.
            throw std::invalid_argument(std::string("bad ") + name);
        }
        value = static_cast<long long>(number);
    } else {
        throw std::invalid_argument(std::string("bad ") + name);
    }
    if (value < low || value > high) throw std::invalid_argument(std::string("bad ") + name);
    return value;
}

void checkRoute(const std::string& route) {
    if (route.empty() || route[0] != '/') throw std::invalid_argument("a fault route must start with '/'");
    // Request paths arrive percent-encoded: anything else could never match.
    for (unsigned char c : route) {
        if (c <= 0x20 || c >= 0x7F) throw std::invalid_argument("a fault route is printable ASCII");
    }
}

}  // namespace

bool FaultRule::matches(const std::string& path) const {
    if (!route.empty() && route.back() == '*')
        return path.compare(0, route.size() - 1, route, 0, route.size() - 1) == 0;
    return path == route;
}

// "times" is what remains, not the count first given, so a listed rule shows a smaller number
// after each use.
nlohmann::json FaultRule::toJson() const {
    return {{"id", id},         {"route", route}, {"kind", kindName(kind)}, {"delay_ms", delayMs},
            {"status", status}, {"body", body},   {"bytes", bytes},         {"times", remaining}};
}

// "/api/games=3*status:503:busy" gives route "/api/games", remaining 3, status 503 and body
// "busy". The first '=' ends the route, so a route in this form cannot contain one, though a body
// can.
FaultRule Faults::parse(const std::string& spec) {
    const size_t eq = spec.find('=');
    if (eq == std::string::npos)
        throw std::invalid_argument("a fault reads ROUTE=KIND[:ARG], not \"" + spec + "\"");
    FaultRule rule;
    rule.route = spec.substr(0, eq);
    checkRoute(rule.route);
    std::string rest = spec.substr(eq + 1);
    const size_t star = rest.find('*');
    const size_t colon0 = rest.find(':');
    // A star is a count only before the first colon. In "status:500:a*b" it belongs to the body
    // and must stay there.
    if (star != std::string::npos && (colon0 == std::string::npos || star < colon0)) {
        rule.remaining = number(rest.substr(0, star), "count", 1, kMaxTimes);
        rest = rest.substr(star + 1);
    }
    const size_t colon = rest.find(':');
    const std::string kind = rest.substr(0, colon);
    const std::string arg = colon == std::string::npos ? "" : rest.substr(colon + 1);
    rule.kind = kindFromName(kind);
    switch (rule.kind) {
        case FaultRule::Kind::Delay:
            rule.delayMs = number(arg, "delay", 0, kMaxDelayMs);
            break;
        case FaultRule::Kind::Status: {
            // Only the first colon splits, so the body may contain more of them.
            const size_t c = arg.find(':');
            rule.status = number(arg.substr(0, c), "status", 100, 599);
            if (c != std::string::npos) rule.body = arg.substr(c + 1);
            break;
        }
        case FaultRule::Kind::Truncate:
        case FaultRule::Kind::Short:
        case FaultRule::Kind::Stall:
        case FaultRule::Kind::DropChannel:
            // Without an argument bytes stays 0, the same as writing 0.
            if (!arg.empty()) rule.bytes = static_cast<size_t>(number(arg, "count", 0, kMaxCount));
            break;
        default:
            if (!arg.empty()) throw std::invalid_argument("the fault " + kind + " takes no argument");
    }
    return rule;
}

// Missing members and wrong types raise the JSON library's exceptions, which are turned into
// std::invalid_argument here; the one kindFromName throws passes through unchanged. Numbers that
// the kind does not use are still checked and kept.
FaultRule Faults::fromJson(const nlohmann::json& j) {
    if (!j.is_object()) throw std::invalid_argument("a fault is a JSON object");
    FaultRule rule;
    try {
        rule.route = j.at("route").get<std::string>();
        rule.kind = kindFromName(j.at("kind").get<std::string>());
        rule.body = j.value("body", "");
    } catch (const nlohmann::json::exception& e) {
        throw std::invalid_argument(std::string("bad fault: ") + e.what());
    }
    checkRoute(rule.route);
    // The same ranges as the command line's form.
    rule.delayMs = static_cast<int>(boundedMember(j, "delay_ms", 0, 0, kMaxDelayMs));
    rule.status = static_cast<int>(boundedMember(j, "status", 500, 100, 599));
    rule.bytes = static_cast<size_t>(boundedMember(j, "bytes", 0, 0, kMaxCount));
    rule.remaining = static_cast<int>(boundedMember(j, "times", -1, -1, kMaxTimes));
    // The range from -1 lets 0 through, and take would never count a 0 down, so the rule would
    // apply without end.
    if (rule.remaining == 0) throw std::invalid_argument("bad times");
    return rule;
}

// Any id already in the rule is overwritten. clear leaves nextId alone, so ids are not used again
// after it.
int Faults::add(FaultRule rule) {
    std::lock_guard<std::mutex> lock(rulesMutex);
    rule.id = nextId++;
    rules.push_back(rule);
    return rule.id;
}

void Faults::clear() {
    std::lock_guard<std::mutex> lock(rulesMutex);
    rules.clear();
}

nlohmann::json Faults::list() const {
    std::lock_guard<std::mutex> lock(rulesMutex);
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : rules) out.push_back(r.toJson());
    return out;
}

std::optional<FaultRule> Faults::take(const std::string& path, bool channel) {
    std::lock_guard<std::mutex> lock(rulesMutex);
    for (auto it = rules.begin(); it != rules.end(); ++it) {
        if ((it->kind == FaultRule::Kind::DropChannel) != channel || !it->matches(path)) continue;
        // Copied before the count goes down, because erasing invalidates the iterator. The caller
        // therefore sees the count as it was before this use.
        FaultRule taken = *it;
        if (it->remaining > 0 && --it->remaining == 0) rules.erase(it);
        return taken;
    }
    return std::nullopt;
}

}  // namespace demo
