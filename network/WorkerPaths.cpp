/*
 * Builds worker paths by joining shared constants, and turns a path back into a route and its
 * parts with the same constants. Routing takes two steps. Substring tests first choose the route;
 * then, for the three routes below a game, a second pass cuts user, game and entry out by their
 * slashes. That pass reads the chosen route, so the route must be set first.
 */
#include "network/WorkerPaths.h"

namespace network {

namespace {

const std::string gamesRoot = "/api/v1/public/games";
const std::string gamesPrefix = "/api/v1/public/games/";
const std::string usersPrefix = "/api/v1/public/users/";
const std::string settings = "/api/v1/private/settings";
const std::string overviewSuffix = "/overview";
const std::string changelogSuffix = "/changelog";
const std::string changelogPart = "/changelog/";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The user, game and (for a changelog entry) entry parts after the first
// games prefix.
void splitGamePath(const std::string& path, RoutedPath& routed) {
    // For a ChangelogDetail path ending in "/games/ann/chess/changelog/v2" this yields user "ann",
    // game "chess" and entry "v2". Each early return leaves the later parts empty.
    const auto prefix = path.find(gamesPrefix);
    if (prefix == std::string::npos) {
        return;
    }
    const auto userStart = prefix + gamesPrefix.size();
    const auto userEnd = path.find('/', userStart);
    if (userEnd == std::string::npos) {
        return;
    }
    routed.user = path.substr(userStart, userEnd - userStart);
    const auto gameStart = userEnd + 1;
    const auto gameEnd = path.find('/', gameStart);
    // A game counts only when a slash closes it: ".../games/ann/overview" gives user "ann" and no
    // game, since "overview" stands last.
    if (gameEnd == std::string::npos) {
        return;
    }
    routed.game = path.substr(gameStart, gameEnd - gameStart);
    if (routed.route != WorkerRoute::ChangelogDetail) {
        return;
    }
    // Searching from the slash that ends the game keeps a user or game called "changelog" from
    // being taken for the marker.
    const auto changelog = path.find(changelogPart, gameEnd);
    if (changelog != std::string::npos) {
        routed.entry = path.substr(changelog + changelogPart.size());
    }
}

std::string userName(const std::string& path) {
    // The path must contain usersPrefix, which the caller has tested; otherwise find returns npos
    // and the sum wraps around. A query is cut off as well: "ann?tab=1" gives "ann".
    const std::string rest = path.substr(path.find(usersPrefix) + usersPrefix.size());
    return rest.substr(0, rest.find_first_of("/?"));
}

}  // namespace

std::string gamesPath() { return gamesRoot; }

std::string overviewPath(const std::string& user, const std::string& game) {
    return gamesPrefix + user + "/" + game + overviewSuffix;
}

std::string changelogPath(const std::string& user, const std::string& game) {
    return gamesPrefix + user + "/" + game + changelogSuffix;
}

std::string changelogDetailPath(const std::string& user, const std::string& game, const std::string& entry) {
    return changelogPath(user, game) + "/" + entry;
}

std::string publicUserPath(const std::string& name) { return usersPrefix + name; }

std::string settingsPath() { return settings; }

RoutedPath routeWorkerPath(const std::string& path) {
    RoutedPath routed;
    const bool gamesPath = contains(path, gamesPrefix);
    // The order decides: changelogSuffix is also the beginning of changelogPart, so the second
    // test has to exclude the longer form for entries to reach the third.
    if (gamesPath && contains(path, overviewSuffix)) {
        routed.route = WorkerRoute::GameOverview;
    } else if (gamesPath && contains(path, changelogSuffix) && !contains(path, changelogPart)) {
        routed.route = WorkerRoute::GameChangelog;
    } else if (gamesPath && contains(path, changelogPart)) {
        routed.route = WorkerRoute::ChangelogDetail;
    } else if (!contains(path, gamesRoot)) {
        if (contains(path, usersPrefix)) {
            routed.route = WorkerRoute::PublicUser;
            routed.user = userName(path);
        } else if (path == settings) {
            routed.route = WorkerRoute::Settings;
        } else {
            routed.route = WorkerRoute::Unsupported;
        }
        return routed;
    } else {
        routed.route = WorkerRoute::GamesList;
        return routed;
    }
    // Only the three game routes arrive here; the others have returned already.
    splitGamePath(path, routed);
    return routed;
}

}  // namespace network
