// One changelog entry of a game: title, description, date and demo link, the
// items grouped by kind, the build it belongs to and that build's files, each
// with a "Download" button. Pushed by the changelog page; owned by the Router
// and called on the main thread. The response handler runs on the HTTP worker
// thread and reaches the page's state only through a weak reference, so a
// page popped while its request is in flight is never touched.
#pragma once

#include "api/ChangelogDetail.h"
#include "ui/IPage.h"

#include <memory>
#include <mutex>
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
    // What the page and its response handlers share.
    struct State {
        std::mutex stateMutex;
        // Guarded by stateMutex.
        api::ChangelogDetail detail;
        bool loading = false;
        std::string errorMessage;
        bool needsFetch = true;
        // Only the answer to the newest request clears `loading`.
        unsigned requestSerial = 0;
    };

    void fetchDetail();
    // Called with stateMutex held.
    void renderItems();
    void renderBuildInfo();
    void renderBuildFiles();
    void renderDownload(const api::GameFile& file);

    // Configuration.
    std::shared_ptr<network::HttpClient> httpClient;
    std::shared_ptr<network::HttpWorker> httpWorker;
    std::shared_ptr<Router> router;
    std::string username;
    std::string gameId;
    std::string changelogId;
    // Starts and shows the build file downloads; may be null.
    std::shared_ptr<network::DownloadManager> downloads;

    std::shared_ptr<State> state;
};
