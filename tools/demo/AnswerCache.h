// The catalogue's answers kept as the bytes sent, each with the entity tag
// taken from those bytes, so a repeated request costs a lookup and a
// conditional one a comparison. Owned by DemoService; any thread. Whatever
// changes the catalogue calls forgetAll() before answering again.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace demo {

struct KeptAnswer {
    std::string body;  // the whole envelope, as sent
    std::string etag;  // strong, quoted: "\"<32 hex digits>\""
};

class AnswerCache {
public:
    // Requests name keys freely (search texts, Host headers), so both the
    // number of answers and their bytes are bounded; the least recently
    // used goes first.
    static constexpr size_t kMaxAnswers = 512;
    static constexpr size_t kMaxBytes = 16 * 1024 * 1024;

    // The answer kept under key, or nullptr.
    std::shared_ptr<const KeptAnswer> find(const std::string& key);
    // Keeps body under key and returns it with its tag. A body larger than
    // the whole budget is tagged and returned but not kept.
    std::shared_ptr<const KeptAnswer> keep(const std::string& key, std::string body);
    void forgetAll();

    size_t size() const;

private:
    struct Slot {
        std::shared_ptr<const KeptAnswer> answer;
        std::list<std::string>::iterator age;
    };

    mutable std::mutex answersMutex;  // guards answers, ages and bytes
    std::unordered_map<std::string, Slot> answers;
    std::list<std::string> ages;  // most recently used first
    size_t bytes = 0;
};

// True when an If-None-Match value names etag: "*", or one of a comma-separated
// list of tags, compared weakly (a W/ prefix on either side is ignored).
bool ifNoneMatchNames(const std::string& header, const std::string& etag);

}  // namespace demo
