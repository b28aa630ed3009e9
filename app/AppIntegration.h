// The application object: owns every component, starts them in order, ties
// them together every frame and takes them down at the end of the run.
// Created and deleted by the SDL callbacks; main thread only, except for the
// two callbacks it installs (WebSocket messages on the WebSocket worker's
// thread, the user-settings answer on the HTTP worker's thread).
#pragma once

#include "app/App.h"
#include "platform/RunSettings.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

class DesktopColorScheme;
class Header;
class Router;

namespace api {
template <typename T>
struct ApiEnvelope;
}
namespace auth {
class AuthState;
class SessionStore;
struct SessionRestore;
}  // namespace auth
namespace cache {
class CatalogueCache;
class ImageCache;
class ImagePreload;
}  // namespace cache
namespace library {
class Library;
}
namespace platform {
class MainThreadQueue;
}
namespace network {
class DownloadManager;
class HttpClient;
class HttpWorker;
class WebSocketClient;
class WebSocketWorker;
}  // namespace network

class AppIntegration final : public App {
public:
    // The service and trust settings of this run (the built-in ones by
    // default).
    explicit AppIntegration(platform::RunSettings settings = platform::buildDefaults());
    ~AppIntegration();

    // Base set-up, then the components; false at the first failure.
    bool initialize();
    bool initializeComponents();
    void shutdown(SDL_AppResult result);
    // A second call finds nothing to do and logs nothing.
    void shutdownComponents();

    void update(float deltaTime) override;
    void render() override;
    // Starts reading the kept first page.
    void videoReady() override;
    void updateComponents(float deltaTime);

    // Start-up steps, in order.
    bool initializeCacheDirectory();
    bool initializeHttpClient();
    bool initializeHttpWorker();
    bool initializeWebSocketClient();
    bool initializeImageCache();
    bool initializeDownloadManager();
    bool initializeAuthState();
    bool initializeRouter();
    bool initializeInitialPage();

    // --- For tests only ---------------------------------------------------
    // Installs components built by a test (against its own servers) in place
    // of initializeComponents, so the per-frame work can be driven directly;
    // after initialize, their results wake the frame loop as in the program.
    struct TestComponents {
        std::shared_ptr<network::HttpClient> httpClient;
        std::shared_ptr<network::HttpWorker> httpWorker;
        std::unique_ptr<network::WebSocketWorker> webSocketWorker;
        std::shared_ptr<auth::AuthState> authState;
        std::shared_ptr<Router> router;
        std::shared_ptr<cache::ImageCache> imageCache;
        // With a store, sign-ins are kept and startSessionRestore restores.
        std::shared_ptr<auth::SessionStore> sessionStore;
    };
    void setComponentsForTesting(TestComponents components);
    // Reads the kept session on the store's thread; the frame that takes the
    // answer in shows the user and checks the token with the service.
    void startSessionRestore();

private:
    const platform::RunSettings runSettings;

    void handleChannelMessage(const nlohmann::json& message);
    void startReadingKeptCatalogue();
    void keepSessions();
    void applySessionRestore(auth::SessionRestore restored);
    void checkRestoredToken(const std::string& token);

    // Components, in order of declaration (destroyed in reverse).
    // Worker results for the frame; drained first in every update.
    std::shared_ptr<platform::MainThreadQueue> mainQueue;
    // The catalogue answers kept on disk; made first, its start-up read
    // runs while the window is made.
    std::shared_ptr<cache::CatalogueCache> catalogueCache;
    // The thumbnails of that page, decoded from the disk once it is read.
    std::shared_ptr<cache::ImagePreload> imagePreload;
    std::shared_ptr<network::HttpClient> httpClient;
    std::shared_ptr<network::HttpWorker> httpWorker;
    std::shared_ptr<network::WebSocketClient> webSocketClient;
    std::shared_ptr<cache::ImageCache> imageCache;
    std::shared_ptr<network::DownloadManager> downloadManager;
    std::shared_ptr<library::Library> library;
    std::shared_ptr<Router> router;
    std::shared_ptr<auth::AuthState> authState;
    // Keeps the session between runs; its thread ends after the last removal.
    std::shared_ptr<auth::SessionStore> sessionStore;
    std::unique_ptr<Header> header;
    std::filesystem::path cacheDirectory;
    std::unique_ptr<network::WebSocketWorker> webSocketWorker;

    // Reads the trust store while the window is being made, so the first
    // request does not wait for it; joined when the components shut down.
    std::thread trustLoader;

    // The desktop's light or dark preference, followed while running.
    std::unique_ptr<DesktopColorScheme> colorScheme;

    // The title the window shows now (main thread).
    std::string shownWindowTitle = "Orbalune";
};
