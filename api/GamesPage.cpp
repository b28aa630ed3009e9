/*
 * Converts a page of games and its paging numbers both ways.
 */
#include "api/GamesPage.h"

#include "api/JsonFields.h"

namespace api {

using namespace jsonfields;

// Strict: all five keys must be there and a null throws too. One unreadable game fails the whole
// page, and the caller's page then keeps its old content.
void from_json(const nlohmann::json& j, GamesPage& page) {
    GamesPage read;
    read.page = toInt(j.at("page"));
    read.pageSize = toInt(j.at("page_size"));
    read.total = toInt(j.at("total"));
    read.totalPages = toInt(j.at("total_pages"));
    read.games = j.at("games").get<std::vector<PublicAsset>>();
    page = std::move(read);
}

void to_json(nlohmann::json& j, const GamesPage& page) {
    j = nlohmann::json{{"page", page.page},
                       {"page_size", page.pageSize},
                       {"total", page.total},
                       {"total_pages", page.totalPages},
                       {"games", page.games}};
}

}  // namespace api
