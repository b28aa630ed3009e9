// The catalogue answers kept on disk between runs, as the HTTP worker sees
// them: looked up before a request (their validators make it conditional),
// kept after a fresh answer, their time refreshed by a 304, and shown in place
// of an answer while the service cannot be reached. The worker holds the
// implementation (the application's disk store) through this interface;
// every call may touch the disk, so never from the frame thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace network {

// The service's validators of one answer; empty when it sent none.
struct Validators {
    std::string etag;
    std::string lastModified;
};

struct SavedAnswer {
    nlohmann::json data;         // the record's JSON form, as the worker hands it on
    std::int64_t fetchedAt = 0;  // seconds since the epoch: when the service last gave or confirmed it
    Validators validators;
};

// How the answer a kept request's callback receives came about.
struct AnswerOrigin {
    enum class Kind {
        Service,      // the service's own answer (or its error)
        Confirmed,    // the kept answer, which the service said is current (304)
        Offline,      // the kept answer, shown because the service cannot be reached
        Unreachable,  // the service cannot be reached and nothing is kept: an error
    };
    Kind kind = Kind::Service;
    std::int64_t fetchedAt = 0;  // of the answer shown; 0 with an error
};

class SavedAnswers {
public:
    virtual ~SavedAnswers() = default;
    virtual std::optional<SavedAnswer> find(const std::string& key) = 0;
    virtual void keep(const std::string& key, const SavedAnswer& answer) = 0;
    // A 304: the kept answer stands as of fetchedAt.
    virtual void confirm(const std::string& key, std::int64_t fetchedAt) = 0;
};

// What an answer is kept under: the worker path, then the query parameters
// as key=value in key order ("/api/v1/public/games?page=1&page_size=20").
std::string savedAnswerKey(const std::string& path, const std::map<std::string, std::string>& params);

}  // namespace network
