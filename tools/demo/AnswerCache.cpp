#include "AnswerCache.h"

#include "Crypto.h"

namespace demo {
namespace {

size_t costOf(const std::string& key, const KeptAnswer& answer) {
    return key.size() + answer.body.size() + answer.etag.size();
}

std::string opaqueTag(std::string tag) {
    if (tag.rfind("W/", 0) == 0) tag.erase(0, 2);
    return tag;
}

}  // namespace

std::shared_ptr<const KeptAnswer> AnswerCache::find(const std::string& key) {
    std::lock_guard<std::mutex> lock(answersMutex);
    auto it = answers.find(key);
    if (it == answers.end()) return nullptr;
    ages.splice(ages.begin(), ages, it->second.age);
    return it->second.answer;
}

std::shared_ptr<const KeptAnswer> AnswerCache::keep(const std::string& key, std::string body) {
    auto answer = std::make_shared<KeptAnswer>();
    answer->etag = "\"" + sha256Hex(body).substr(0, 32) + "\"";
    answer->body = std::move(body);
    const size_t cost = costOf(key, *answer);
    if (cost > kMaxBytes) return answer;

    std::lock_guard<std::mutex> lock(answersMutex);
    auto it = answers.find(key);
    if (it != answers.end()) {
        bytes -= costOf(key, *it->second.answer);
        ages.erase(it->second.age);
        answers.erase(it);
    }
    while (!ages.empty() && (answers.size() >= kMaxAnswers || bytes + cost > kMaxBytes)) {
        auto oldest = answers.find(ages.back());
        bytes -= costOf(oldest->first, *oldest->second.answer);
        answers.erase(oldest);
        ages.pop_back();
    }
    ages.push_front(key);
    answers.emplace(key, Slot{answer, ages.begin()});
    bytes += cost;
    return answer;
}

void AnswerCache::forgetAll() {
    std::lock_guard<std::mutex> lock(answersMutex);
    answers.clear();
    ages.clear();
    bytes = 0;
}

size_t AnswerCache::size() const {
    std::lock_guard<std::mutex> lock(answersMutex);
    return answers.size();
}

bool ifNoneMatchNames(const std::string& header, const std::string& etag) {
    const std::string wanted = opaqueTag(etag);
    size_t start = 0;
    while (start <= header.size()) {
        size_t end = header.find(',', start);
        if (end == std::string::npos) end = header.size();
        std::string tag = header.substr(start, end - start);
        tag.erase(0, tag.find_first_not_of(" \t"));
        tag.erase(tag.find_last_not_of(" \t") + 1);
        if (tag == "*" || (!tag.empty() && opaqueTag(tag) == wanted)) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace demo
