/*
 * Appends the sorted map's pairs to the path, so equal parameters give one key; an empty map
 * leaves the path.
 */
#include "network/SavedAnswers.h"

namespace network {

std::string savedAnswerKey(const std::string& path, const std::map<std::string, std::string>& params) {
    std::string key = path;
    char separator = '?';
    for (const auto& [name, value] : params) {
        key += separator;
        key += name;
        key += '=';
        key += value;
        separator = '&';
    }
    return key;
}

}  // namespace network
