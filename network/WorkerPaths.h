// The HTTP worker's paths: built here by whoever queues a request (the pages,
// the application) and taken apart here by HttpWorker when it routes one, so
// both sides spell them the same. Worker paths carry the user and game
// unencoded; the client encodes them when it builds the API path. Free
// functions without state; any thread.
#pragma once

#include <string>

namespace network {

// "/api/v1/public/games"; the list's filters travel as parameters.
std::string gamesPath();
// "/api/v1/public/games/" + user + "/" + game + "/overview".
std::string overviewPath(const std::string& user, const std::string& game);
// "/api/v1/public/games/" + user + "/" + game + "/changelog".
std::string changelogPath(const std::string& user, const std::string& game);
// changelogPath(user, game) + "/" + entry.
std::string changelogDetailPath(const std::string& user, const std::string& game, const std::string& entry);
// "/api/v1/public/users/" + name.
std::string publicUserPath(const std::string& name);
// "/api/v1/private/settings"; the token travels as a header.
std::string settingsPath();

enum class WorkerRoute {
    GameOverview,
    GameChangelog,
    ChangelogDetail,
    PublicUser,
    Settings,
    Unsupported,
    GamesList,
};

// A worker path taken apart. Parts a route needs but the path lacks stay
// empty; the worker answers those with its invalid-path error.
struct RoutedPath {
    WorkerRoute route = WorkerRoute::Unsupported;
    std::string user;  // the owner, or the profile's name for PublicUser
    std::string game;
    std::string entry;  // ChangelogDetail only
};

// Routes by substring, first match wins: "/overview", then "/changelog"
// without a following "/", then "/changelog/" (all under the games prefix);
// outside "/api/v1/public/games" a user profile, the exact settings path, or
// unsupported; every other path is the games list.
RoutedPath routeWorkerPath(const std::string& path);

}  // namespace network
