// The worker paths the pages build are the ones the worker routes back to the
// same parts; the routing's edge cases against a live client are in
// HttpWorkerTest.
#include "network/WorkerPaths.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using network::RoutedPath;
using network::WorkerRoute;

TEST(WorkerPathsTest, BuiltPathsRouteBackToTheirParts) {
    struct Case {
        std::string path;
        std::string spelled;
        RoutedPath routed;
    };
    const Case cases[] = {
        {network::gamesPath(), "/api/v1/public/games", {WorkerRoute::GamesList, "", "", ""}},
        {network::overviewPath("alice", "space-game"),
         "/api/v1/public/games/alice/space-game/overview",
         {WorkerRoute::GameOverview, "alice", "space-game", ""}},
        {network::changelogPath("alice", "space-game"),
         "/api/v1/public/games/alice/space-game/changelog",
         {WorkerRoute::GameChangelog, "alice", "space-game", ""}},
        {network::changelogDetailPath("alice", "space-game", "e 1"),
         "/api/v1/public/games/alice/space-game/changelog/e 1",
         {WorkerRoute::ChangelogDetail, "alice", "space-game", "e 1"}},
        {network::publicUserPath("bob"),
         "/api/v1/public/users/bob",
         {WorkerRoute::PublicUser, "bob", "", ""}},
        {network::settingsPath(), "/api/v1/private/settings", {WorkerRoute::Settings, "", "", ""}},
        // A "/" inside a part splits the path: the route loses its game.
        {network::overviewPath("alice", "a/b"),
         "/api/v1/public/games/alice/a/b/overview",
         {WorkerRoute::GameOverview, "alice", "a", ""}},
        {network::overviewPath("alice", ""),
         "/api/v1/public/games/alice//overview",
         {WorkerRoute::GameOverview, "alice", "", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.path, c.spelled);
        const RoutedPath routed = network::routeWorkerPath(c.path);
        EXPECT_EQ(routed.route, c.routed.route);
        EXPECT_EQ(routed.user, c.routed.user);
        EXPECT_EQ(routed.game, c.routed.game);
        EXPECT_EQ(routed.entry, c.routed.entry);
    }
}

}  // namespace
