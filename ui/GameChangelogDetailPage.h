// One changelog entry of a game: title, description, date and demo link, the
// items grouped by kind, the build it belongs to and that build's files, each
// with a "Download" button. Pushed by the changelog page; owned by the Router
// and called on the main thread. The response handler runs on the HTTP worker
// thread and reaches the page's state only through a weak reference, so a
// page popped while its request is in flight is never touched.
#pragma once

#include "api/ChangelogDetail.h"
#include "ui/IPage.h"
#include "ui/LayoutRecord.h"
#include "ui/PageFetch.h"

#include <memory>
#include <string>

namespace network {
class DownloadManager;
class HttpClient;
class HttpWorker;
}  // namespace network

class Router;

class GameChangelogDetailPage : public IPage {
public:
    GameChangelogDetailPage(std::shared_ptr<network::HttpClient> httpClient,
                            std::shared_ptr<network::HttpWorker> httpWorker, std::shared_ptr<Router> router,
                            std::string username, std::string gameId, std::string changelogId,
                            std::shared_ptr<network::DownloadManager> downloads = nullptr);
    ~GameChangelogDetailPage() override;

    void onEnter() override;
    void update(float deltaTime) override;
    void render() override;
    std::string getTitle() override;

private:
    static PageFetch<api::ChangelogDetail>::Reader reader(const std::string& username,
                                                          const std::string& gameId,
                                                          const std::string& changelogId);
    void renderItems(const api::ChangelogDetail& detail);
    void renderBuildInfo(const api::ChangelogDetail& detail);
    void renderBuildFiles(const api::ChangelogDetail& detail);

    // Configuration.
    std::shared_ptr<network::HttpClient> httpClient;
    std::shared_ptr<network::HttpWorker> httpWorker;
    std::shared_ptr<Router> router;
    std::string username;
    std::string gameId;
    std::string changelogId;
    // Starts and shows the build file downloads; may be null.
    std::shared_ptr<network::DownloadManager> downloads;

    PageFetch<api::ChangelogDetail> fetch;
    // What the frames draw. Main thread only.
    PageFetch<api::ChangelogDetail>::View view;

    // Where this page's controls lie, for the debug log.
    LayoutRecord layout{"GameChangelogDetailPage"};
};
