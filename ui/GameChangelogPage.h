// All changelog entries of one game, newest first; a click opens the entry's
// detail page. Pushed by the game overview page; owned by the Router and
// called on the main thread. The response handler runs on the HTTP worker
// thread and reaches the page's state only through a weak reference.
#pragma once

#include "api/ChangelogEntry.h"
#include "ui/IPage.h"
#include "ui/LayoutRecord.h"
#include "ui/PageFetch.h"

#include <memory>
#include <string>
#include <vector>

namespace network {
class DownloadManager;
class HttpClient;
class HttpWorker;
}  // namespace network

class Router;

class GameChangelogPage : public IPage {
public:
    GameChangelogPage(std::shared_ptr<network::HttpClient> httpClient,
                      std::shared_ptr<network::HttpWorker> httpWorker, std::shared_ptr<Router> router,
                      std::string username, std::string gameId,
                      std::shared_ptr<network::DownloadManager> downloads = nullptr);

    void onEnter() override;
    void update(float deltaTime) override;
    void render() override;
    std::string getTitle() override;

    // Newest first by created_at compared as byte strings; entries without a
    // date last. Not stable.
    static void sortNewestFirst(std::vector<api::ChangelogEntry>& entries);

private:
    static PageFetch<std::vector<api::ChangelogEntry>>::Reader reader(const std::string& username,
                                                                      const std::string& gameId);
    void openEntry(const api::ChangelogEntry& entry);

    // Configuration.
    std::shared_ptr<network::HttpClient> httpClient;
    std::shared_ptr<network::HttpWorker> httpWorker;
    std::shared_ptr<Router> router;
    std::string username;
    std::string gameId;
    // Handed on to the pages it opens, for the build file downloads.
    std::shared_ptr<network::DownloadManager> downloads;

    PageFetch<std::vector<api::ChangelogEntry>> fetch;
    // What the frames draw. Main thread only.
    PageFetch<std::vector<api::ChangelogEntry>>::View view;

    // Where this page's controls lie, for the debug log.
    LayoutRecord layout{"GameChangelogPage"};
};
