/*
 * Builds the network, cache, download, library, sign-in and page objects on top of the base App,
 * feeds them in each update and takes them down in a fixed order. App::initialize runs first: it
 * calls back through videoReady, which starts reading the kept catalogue, and leaves the frame
 * waker that the components are then given. mainQueue and the channel worker carry work from other
 * threads to updateComponents, which applies it on the main thread before images, library and
 * pages are updated; render then draws the header and the current page. Components must be gone
 * before App::shutdown removes the window and its context.
 */
#include "app/AppIntegration.h"

#include "api/UserSettings.h"
#include "app/DesktopColorScheme.h"
#include "app/WindowTitle.h"
#include "auth/AuthState.h"
#include "auth/SessionStore.h"
#include "cache/CatalogueCache.h"
#include "cache/ImageCache.h"
#include "cache/ImagePreload.h"
#include "library/Library.h"
#include "network/DownloadManager.h"
#include "network/DownloadNaming.h"
#include "network/HttpClient.h"
#include "network/HttpWorker.h"
#include "network/TlsTrust.h"
#include "network/WebSocketClient.h"
#include "network/WebSocketWorker.h"
#include "network/WorkerPaths.h"
#include "platform/BuildSettings.h"
#include "platform/FrameWaker.h"
#include "platform/MainThreadQueue.h"
#include "platform/Platform.h"
#include "ui/GamesListPage.h"
#include "ui/Header.h"
#include "ui/Router.h"

#include <exception>
#include <optional>
#include <system_error>

namespace {

// Passed to the image cache as its limit. The log line in initializeImageCache spells out 500MB by
// itself, so a change here has to be made there too.
constexpr std::size_t imageCacheMegabytes = 500;

const char* presence(bool set) { return set ? "ok" : "null"; }

}  // namespace

// The queue exists from construction on, which is why initializeComponents,
// setComponentsForTesting and the session closures use it without testing for null.
AppIntegration::AppIntegration(platform::RunSettings settings)
    : runSettings(std::move(settings)), mainQueue(std::make_shared<platform::MainThreadQueue>()) {}

// The components have to go here, while this class's members still exist; ~App runs after they are
// destroyed. ~App calls App::shutdown once more, but by then running is false and the GUI layer is
// gone, so that call returns at once.
AppIntegration::~AppIntegration() {
    shutdownComponents();
    App::shutdown(SDL_APP_FAILURE);
}

bool AppIntegration::initialize() {
    logInfo("AppIntegration::initialize: Starting AppIntegration initialization");
    // Assigning to a std::thread that is still joinable ends the process, so a second initialize
    // after a failed start keeps the first loader. The bundle is copied into the closure, so the
    // thread does not read runSettings. Starting it before the base App lets the trust store load
    // while the window is being made.
    if (!trustLoader.joinable()) {
        try {
            trustLoader = std::thread([bundle = runSettings.caBundle] { network::preloadTlsTrust(bundle); });
        } catch (const std::system_error&) {
            // The first request reads the store itself.
        }
    }
    logInfo("AppIntegration::initialize: Initializing base App");
    // This calls videoReady on the way, so catalogueCache and imagePreload may already be set when
    // the components are built. The frame waker is created near its end, so getFrameWaker gives
    // null until it has succeeded.
    if (!App::initialize()) {
        logError("AppIntegration::initialize: Base App::initialize() failed");
        return false;
    }
    logInfo("AppIntegration::initialize: Base App initialized successfully");
    // The desktop's preference arrives on the watcher's thread; until it
    // does, and without a portal, the palette is dark.
    colorScheme = std::make_unique<DesktopColorScheme>(getFrameWaker() ? getFrameWaker()->callback()
                                                                       : std::function<void()>());
    colorScheme->start();
    logInfo("AppIntegration::initialize: Initializing components");
    if (!initializeComponents()) {
        logError("AppIntegration::initialize: initializeComponents() failed");
        App::shutdown(SDL_APP_FAILURE);
        return false;
    }
    logInfo("AppIntegration::initialize: AppIntegration initialization complete");
    return true;
}

// Runs the steps of the table in order and stops at the first one that returns false, with the
// later ones not run. What earlier steps built stays in the members until shutdownComponents
// releases it.
bool AppIntegration::initializeComponents() {
    struct Step {
        bool (AppIntegration::*run)();
        const char* before;
        const char* after;
        const char* failed;
    };
    // The order matters. The cache directory comes first because the image cache, downloads,
    // library and session store build their paths from it; the HTTP client precedes the worker and
    // image cache that share it; the page step comes last because the header and first page are
    // handed what the others made. A new component belongs after all it takes and before its first
    // user.
    static const Step steps[] = {
        {&AppIntegration::initializeCacheDirectory,
         "AppIntegration::initializeComponents: Initializing cache directory",
         "AppIntegration::initializeComponents: Cache directory initialized",
         "AppIntegration::initializeComponents: Cache directory initialization failed"},
        {&AppIntegration::initializeHttpClient,
         "AppIntegration::initializeComponents: Initializing HTTP client",
         "AppIntegration::initializeComponents: HTTP client initialized",
         "AppIntegration::initializeComponents: HTTP client initialization failed"},
        {&AppIntegration::initializeHttpWorker,
         "AppIntegration::initializeComponents: Initializing HTTP worker",
         "AppIntegration::initializeComponents: HTTP worker initialized",
         "AppIntegration::initializeComponents: HTTP worker initialization failed"},
        {&AppIntegration::initializeWebSocketClient,
         "AppIntegration::initializeComponents: Initializing WebSocket client",
         "AppIntegration::initializeComponents: WebSocket client initialized",
         "AppIntegration::initializeComponents: WebSocket client initialization failed"},
        {&AppIntegration::initializeImageCache,
         "AppIntegration::initializeComponents: Initializing image cache",
         "AppIntegration::initializeComponents: Image cache initialized",
         "AppIntegration::initializeComponents: Image cache initialization failed"},
        {&AppIntegration::initializeDownloadManager,
         "AppIntegration::initializeComponents: Initializing download manager",
         "AppIntegration::initializeComponents: Download manager initialized",
         "AppIntegration::initializeComponents: Download manager initialization failed"},
        {&AppIntegration::initializeAuthState,
         "AppIntegration::initializeComponents: Initializing auth state",
         "AppIntegration::initializeComponents: Auth state initialized",
         "AppIntegration::initializeComponents: Auth state initialization failed"},
        {&AppIntegration::initializeRouter, "AppIntegration::initializeComponents: Initializing router",
         "AppIntegration::initializeComponents: Router initialized",
         "AppIntegration::initializeComponents: Router initialization failed"},
        {&AppIntegration::initializeInitialPage,
         "AppIntegration::initializeComponents: Initializing initial page",
         "AppIntegration::initializeComponents: Initial page initialized",
         "AppIntegration::initializeComponents: Initial page initialization failed"},
    };

    logInfo("AppIntegration::initializeComponents: Starting component initialization");
    // The main loop sleeps until an event comes, so a closure posted to an idle window would lie
    // in the queue until the next input. The wake is set before the steps run because the auth
    // step already starts a session load that posts to this queue.
    if (getFrameWaker()) {
        mainQueue->setWakeCallback(getFrameWaker()->callback());
    }
    for (const Step& step : steps) {
        logInfo("%s", step.before);
        if (!(this->*step.run)()) {
            logError("%s", step.failed);
            return false;
        }
        logInfo("%s", step.after);
    }
    logInfo("AppIntegration::initializeComponents: All components initialized successfully");
    return true;
}

bool AppIntegration::initializeCacheDirectory() {
    const std::string directory = getCacheDirectory();
    // An empty folder must fail the start: joined with an empty path, "images" and
    // "downloads.json" would become relative names and land in whatever directory the process was
    // started from.
    if (directory.empty()) {
        logError("AppIntegration::initializeCacheDirectory: getCacheDirectory() returned empty string");
        return false;
    }
    cacheDirectory = std::filesystem::u8path(directory);
    logInfo("AppIntegration::initializeCacheDirectory: Cache directory: %s", directory.c_str());
    return true;
}

// Like the steps that follow, this one turns an exception into a log line and falls through to the
// single return false, so initializeComponents has just a bool to look at.
bool AppIntegration::initializeHttpClient() {
    try {
        logInfo("AppIntegration::initializeHttpClient: Creating HTTP client with URL: %s",
                runSettings.apiBaseUrl.c_str());
        httpClient = std::make_shared<network::HttpClient>(runSettings.apiBaseUrl, runSettings.caBundle);
        logInfo("AppIntegration::initializeHttpClient: HTTP client created successfully");
        return true;
    } catch (const std::exception& e) {
        logError("AppIntegration::initializeHttpClient: Exception: %s", e.what());
    } catch (...) {
        logError("AppIntegration::initializeHttpClient: Unknown exception");
    }
    return false;
}

bool AppIntegration::initializeHttpWorker() {
    try {
        if (!httpClient) {
            logError("AppIntegration::initializeHttpWorker: HTTP client is null");
            return false;
        }
        logInfo("AppIntegration::initializeHttpWorker: Creating HTTP worker");
        httpWorker = std::make_shared<network::HttpWorker>(httpClient);
        // The saved answers and the wake callback are set before start, so the worker's thread has
        // both from its first request. catalogueCache is null when startReadingKeptCatalogue found
        // no folder or failed.
        httpWorker->setSavedAnswers(catalogueCache);
        if (getFrameWaker()) {
            httpWorker->setWakeCallback(getFrameWaker()->callback());
        }
        logInfo("AppIntegration::initializeHttpWorker: Starting HTTP worker");
        httpWorker->start();
        logInfo("AppIntegration::initializeHttpWorker: HTTP worker started successfully");
        return true;
    } catch (const std::exception& e) {
        logError("AppIntegration::initializeHttpWorker: Exception: %s", e.what());
    } catch (...) {
        logError("AppIntegration::initializeHttpWorker: Unknown exception");
    }
    return false;
}

bool AppIntegration::initializeWebSocketClient() {
    try {
        logInfo(
            "AppIntegration::initializeWebSocketClient: Creating WebSocket client (URL: %s, Subprotocol: %s)",
            runSettings.webSocketUrl.c_str(), buildsettings::webSocketSubprotocol);
        webSocketClient = std::make_shared<network::WebSocketClient>(runSettings.webSocketUrl,
                                                                     buildsettings::webSocketSubprotocol);
        webSocketClient->setCaBundle(runSettings.caBundle);
        webSocketClient->setPortalHost(runSettings.portalHost);
        logInfo("AppIntegration::initializeWebSocketClient: WebSocket client created");
        logInfo("AppIntegration::initializeWebSocketClient: Creating WebSocket worker");
        // On a repeated initialisation the old worker is destroyed before the new one is made. The
        // assignment alone would build the new worker first and have both alive for a moment.
        webSocketWorker.reset();
        webSocketWorker = std::make_unique<network::WebSocketWorker>(webSocketClient);
        if (getFrameWaker()) {
            webSocketWorker->setWakeCallback(getFrameWaker()->callback());
        }
        logInfo("AppIntegration::initializeWebSocketClient: Starting WebSocket worker");
        webSocketWorker->start();
        logInfo("AppIntegration::initializeWebSocketClient: WebSocket worker started");
        logInfo("AppIntegration::initializeWebSocketClient: Setting up onMessage callback");
        // Runs on the WebSocket worker's thread. The worker is stopped (its
        // thread joined) before it is destroyed, so the pointer stays valid.
        webSocketClient->setOnMessage([this](const nlohmann::json& message) {
            // The message is just handed over here. updateComponents polls it back out on the main
            // thread, so handleChannelMessage runs within a frame and not on the channel's thread.
            if (webSocketWorker) {
                webSocketWorker->pushEvent(message);
            }
        });
        logInfo("AppIntegration::initializeWebSocketClient: onMessage callback set up");
        logInfo("AppIntegration::initializeWebSocketClient: WebSocket client ready (will connect on login)");
        return true;
    } catch (const std::exception& e) {
        logError("AppIntegration::initializeWebSocketClient: Exception: %s", e.what());
    } catch (...) {
        logError("AppIntegration::initializeWebSocketClient: Unknown exception");
    }
    return false;
}

bool AppIntegration::initializeImageCache() {
    try {
        if (!httpClient) {
            logError("AppIntegration::initializeImageCache: HTTP client is null");
            return false;
        }
        const std::filesystem::path images = cacheDirectory / "images";
        logInfo("AppIntegration::initializeImageCache: Creating images directory: %s",
                images.string().c_str());
        // A directory that already exists is no error. One that cannot be made throws, and the
        // handler below turns that into a failed step. The cache itself is given the parent
        // folder, not this one.
        std::filesystem::create_directories(images);
        logInfo("AppIntegration::initializeImageCache: Creating image cache (max memory: 500MB)");
        imageCache = std::make_shared<cache::ImageCache>(httpClient, cacheDirectory, imageCacheMegabytes);
        // Set when videoReady managed to start the thumbnail preload. Handing it over lets the
        // cache use images decoded while the window was being made.
        if (imagePreload) {
            imageCache->usePreload(imagePreload);
        }
        if (getFrameWaker()) {
            imageCache->setWakeCallback(getFrameWaker()->callback());
        }
        logInfo("AppIntegration::initializeImageCache: Image cache created successfully");
        return true;
    } catch (const std::exception& e) {
        logError("AppIntegration::initializeImageCache: Exception: %s", e.what());
    } catch (...) {
        logError("AppIntegration::initializeImageCache: Unknown exception");
    }
    return false;
}

// Makes the library as well as the download manager, because the library is given the manager for
// its archives. shutdownComponents releases them in the opposite order, the library first.
bool AppIntegration::initializeDownloadManager() {
    try {
        network::DownloadManager::Settings settings;
        settings.directory = network::DownloadNaming::defaultDirectory();
        // Offered when the downloads folder cannot take a file: the data
        // folder is the client's own.
        settings.fallbackDirectory = cacheDirectory / "Downloads";
        // The list and unfinished transfers, kept for the next run.
        settings.stateFile = cacheDirectory / "downloads.json";
        settings.transfer.caBundle = runSettings.caBundle;
        if (getFrameWaker()) {
            settings.wake = getFrameWaker()->callback();
        }
        logInfo("AppIntegration::initializeDownloadManager: Downloads folder: %s",
                settings.directory.string().c_str());
        downloadManager = std::make_shared<network::DownloadManager>(std::move(settings));
        // Installed games live in the data folder; their archives come
        // through the downloads.
        library::Library::Settings librarySettings;
        librarySettings.dataFolder = cacheDirectory;
        if (getFrameWaker()) {
            librarySettings.wake = getFrameWaker()->callback();
        }
        library = std::make_shared<library::Library>(std::move(librarySettings), downloadManager);
        return true;
    } catch (const std::exception& e) {
        logError("AppIntegration::initializeDownloadManager: Exception: %s", e.what());
    } catch (...) {
        logError("AppIntegration::initializeDownloadManager: Unknown exception");
    }
    return false;
}

// The observer is attached before the restore is started, so it is in place for whatever changes
// the auth state first. The restore itself comes back through mainQueue and is applied by a later
// update, after the remaining steps have run.
bool AppIntegration::initializeAuthState() {
    try {
        logInfo("AppIntegration::initializeAuthState: Creating auth state");
        authState = std::make_shared<auth::AuthState>();
        logInfo("AppIntegration::initializeAuthState: Auth state created successfully");
        sessionStore = std::make_shared<auth::SessionStore>(runSettings.apiBaseUrl, cacheDirectory);
        keepSessions();
        startSessionRestore();
        return true;
    } catch (const std::exception& e) {
        logError("AppIntegration::initializeAuthState: Exception: %s", e.what());
    } catch (...) {
        logError("AppIntegration::initializeAuthState: Unknown exception");
    }
    return false;
}

bool AppIntegration::initializeRouter() {
    try {
        logInfo("AppIntegration::initializeRouter: Creating router");
        router = std::make_shared<Router>();
        logInfo("AppIntegration::initializeRouter: Router created successfully");
        return true;
    } catch (const std::exception& e) {
        logError("AppIntegration::initializeRouter: Exception: %s", e.what());
    } catch (...) {
        logError("AppIntegration::initializeRouter: Unknown exception");
    }
    return false;
}

bool AppIntegration::initializeInitialPage() {
    try {
        // Guards the four parts the page cannot be built without. The others handed over below are
        // not tested here: the steps that make them come earlier in the table, and a failure there
        // ends the start before this step is reached.
        if (!router || !httpClient || !httpWorker || !imageCache) {
            logError(
                "AppIntegration::initializeInitialPage: Required dependencies are null (router: %s, "
                "httpClient: %s, "
                "httpWorker: %s, imageCache: %s)",
                presence(router != nullptr), presence(httpClient != nullptr), presence(httpWorker != nullptr),
                presence(imageCache != nullptr));
            return false;
        }
        logInfo("AppIntegration::initializeInitialPage: Creating header");
        // The channel worker goes in as a plain pointer because this object holds it in a
        // unique_ptr and stays its owner; the other parts are shared.
        header = std::make_unique<Header>(authState, imageCache, webSocketClient, webSocketWorker.get(),
                                          router, httpClient, httpWorker, downloadManager);
        header->setPortalHost(runSettings.portalHost);
        header->setLibrary(library);
        // A sign-in answer arrives on the flow's thread: an idle window
        // draws the frame that takes it in.
        if (getFrameWaker()) {
            header->setSignInAnswerHook(getFrameWaker()->callback());
        }
        logInfo("AppIntegration::initializeInitialPage: Header created");
        logInfo("AppIntegration::initializeInitialPage: Creating GamesListPage");
        auto page = std::make_unique<GamesListPage>(httpClient, httpWorker, router, imageCache,
                                                    downloadManager, library);
        // Done before the page is pushed, so the kept answer can already be used by the first
        // frame that draws the page.
        page->showKeptFirstPage(catalogueCache);
        logInfo("AppIntegration::initializeInitialPage: GamesListPage created");
        logInfo("AppIntegration::initializeInitialPage: Pushing GamesListPage to router");
        router->push(std::move(page));
        logInfo("AppIntegration::initializeInitialPage: Initial page initialized successfully");
        return true;
    } catch (const std::exception& e) {
        logError("AppIntegration::initializeInitialPage: Exception: %s", e.what());
    } catch (...) {
        logError("AppIntegration::initializeInitialPage: Unknown exception");
    }
    return false;
}

// Called by App::initialize once SDL's video is up and before the window is made, which gives the
// reading the whole time of window and context creation as a head start.
void AppIntegration::videoReady() { startReadingKeptCatalogue(); }

void AppIntegration::startReadingKeptCatalogue() {
    // The first page's kept answer is read while the window is made, so the
    // first frame can show the grid as it was; the frame never waits for it.
    // SDL (which gives the data folder) is up by now: asked before its
    // initialisation it keeps state that its shutdown never frees.
    if (catalogueCache) {
        return;  // initialised again after a failed start
    }
    try {
        const std::string directory = getCacheDirectory();
        // Passed over quietly here. initializeCacheDirectory asks for the same folder later, and
        // it is the one that logs an empty answer and fails the start.
        if (directory.empty()) {
            return;
        }
        catalogueCache = std::make_shared<cache::CatalogueCache>(std::filesystem::u8path(directory));
        // Its thumbnails are decoded from the image cache's files as soon as
        // the page is read, while the window is still being made.
        imagePreload = std::make_shared<cache::ImagePreload>(std::filesystem::u8path(directory));
        // The closure holds its own share of the preloader, so an answer that arrives after
        // imagePreload was reset still has a live object to call. With no kept page there is
        // nothing to decode and the preloader is not started.
        catalogueCache->preload(GamesListPage::firstPageKey(),
                                [images = imagePreload](const std::optional<network::SavedAnswer>& kept) {
                                    if (kept) {
                                        images->start(GamesListPage::thumbnailsOf(kept->data));
                                    }
                                });
    } catch (const std::exception& e) {
        logWarn("AppIntegration::startReadingKeptCatalogue: %s", e.what());
        // Both are dropped together, so thumbnails are never preloaded for a catalogue that is not
        // there. The start goes on without kept data: the image cache step then skips usePreload.
        catalogueCache.reset();
        imagePreload.reset();
    }
}

// Ties the auth state to the session store, so that a sign-in is saved and a sign-out removes what
// was saved. The observer holds the store weakly: it must not keep the store alive past the reset
// in shutdownComponents, and a change that comes after it is ignored.
void AppIntegration::keepSessions() {
    if (!authState || !sessionStore) {
        return;
    }
    // Runs under the auth state's lock on whichever thread changed it; the
    // store only queues the work for its own thread.
    std::weak_ptr<auth::SessionStore> weakStore = sessionStore;
    authState->setChangeObserver([weakStore](auth::AuthChange change, const auth::UserProfile& profile) {
        const auto store = weakStore.lock();
        if (!store) {
            return;
        }
        switch (change) {
            case auth::AuthChange::SignedIn:
                store->saveLater(profile);
                break;
            case auth::AuthChange::SignedOut:
                store->clearLater();
                break;
            case auth::AuthChange::Restored:
                break;  // it is what the store holds
        }
    });
}

// The kept session takes this path: loadLater reads it away from the frame, its callback posts to
// mainQueue, and the drain in updateComponents calls applySessionRestore on the main thread. The
// start never waits for the read.
void AppIntegration::startSessionRestore() {
    if (!sessionStore) {
        return;
    }
    // The queue belongs to this object and is drained only by its frames,
    // so the closure may use it; a restore that finds the queue gone is
    // dropped.
    auto post = mainQueue->poster();
    sessionStore->loadLater([this, post](auth::SessionRestore restored) {
        // Moved into a shared object so that copying the posted closure copies a pointer and not
        // the profile. The closure moves the restore out when it runs, so it is good for one run.
        auto shared = std::make_shared<auth::SessionRestore>(std::move(restored));
        post([this, shared] { applySessionRestore(std::move(*shared)); });
    });
}

void AppIntegration::applySessionRestore(auth::SessionRestore restored) {
    if (restored.kind != auth::SessionRestore::Kind::Restored || !authState) {
        return;
    }
    // The load and the sign-in channel run side by side, so the user may have signed in before the
    // kept session arrives. The newer sign-in wins and the kept one is not even checked.
    if (authState->isAuthenticated()) {
        return;  // signed in during this run already
    }
    const std::string token = restored.profile.jwt.value_or("");
    // The user counts as signed in at once, before the service has been asked. checkRestoredToken
    // follows up and takes the session back if the token is refused.
    authState->restore(restored.profile);
    logInfo("AppIntegration::applySessionRestore: Signed in with the kept session");
    checkRestoredToken(token);
}

// Asks for the user's settings with the kept token, which both tests the token and brings a fresh
// name and picture. The verdict is reached on the worker's thread but applied through mainQueue,
// so the auth state changes between frames' drawing and not during it.
void AppIntegration::checkRestoredToken(const std::string& token) {
    if (!httpWorker) {
        return;
    }
    network::HttpRequest request;
    request.path = network::settingsPath();
    request.headers[network::HttpClient::tokenHeader] = token;
    // Runs on the HTTP worker's thread; what it decides is done by a frame.
    auto post = mainQueue->poster();
    std::weak_ptr<auth::AuthState> weakAuth = authState;
    request.callback = [post, weakAuth, token](const api::ApiEnvelope<nlohmann::json>& response) {
        std::optional<auth::UserProfile> refreshed;
        bool rejected = false;
        // There are three outcomes. A readable settings object fills refreshed, error code 4001
        // sets rejected, and the rest leaves both unset. An error with code 500, or an object that
        // throws in get, therefore leaves the session as it was.
        if (response.success && response.data.is_object()) {
            try {
                const api::UserSettings settings = response.data.get<api::UserSettings>();
                // A missing name or picture becomes an empty string. The token is the one that was
                // sent, since the settings are not read for a new one.
                refreshed =
                    auth::UserProfile(settings.displayName.value_or(""), settings.avatar.value_or(""), token);
            } catch (const std::exception&) {
                // An unreadable answer changes nothing.
            }
        } else if (response.error && response.error->code == 4001) {
            rejected = true;
        }
        // A network failure keeps the session: it is checked again next start.
        if (!refreshed && !rejected) {
            logInfo("AppIntegration::checkRestoredToken: The kept session could not be checked now");
            return;
        }
        auto profile = std::make_shared<std::optional<auth::UserProfile>>(std::move(refreshed));
        post([weakAuth, token, profile, rejected] {
            const auto auth = weakAuth.lock();
            // The request may be in flight for a while. Without this test a late 4001 for the kept
            // token would log out a session that began after the request was sent, and a late
            // success would put the old profile back.
            if (!auth || !auth->holdsToken(token)) {
                return;  // signed out or in again meanwhile
            }
            if (rejected) {
                logInfo("AppIntegration::checkRestoredToken: The service no longer accepts the kept session");
                auth->logout();
            } else if (*profile) {
                // *profile is the optional and **profile the value inside it. It holds one
                // whenever rejected is false, because the closure is not posted when both are
                // unset.
                auth->setAuthenticated(**profile, token);
            }
        });
    };
    httpWorker->enqueueRequest(request);
}

// Puts a test's parts in place of those initializeComponents would make. The workers are taken as
// they come, not started here, and the header, library, download manager and channel client are
// left alone. The session observer is attached again because it belongs to the auth state and
// store that were just replaced.
void AppIntegration::setComponentsForTesting(TestComponents components) {
    httpClient = std::move(components.httpClient);
    httpWorker = std::move(components.httpWorker);
    webSocketWorker = std::move(components.webSocketWorker);
    imageCache = std::move(components.imageCache);
    authState = std::move(components.authState);
    router = std::move(components.router);
    sessionStore = std::move(components.sessionStore);
    keepSessions();
    // Null until App::initialize has succeeded; parts set before that get no wake callback from
    // here.
    if (const auto& waker = getFrameWaker()) {
        mainQueue->setWakeCallback(waker->callback());
        if (httpWorker) {
            httpWorker->setWakeCallback(waker->callback());
        }
        if (webSocketWorker) {
            webSocketWorker->setWakeCallback(waker->callback());
        }
        if (imageCache) {
            imageCache->setWakeCallback(waker->callback());
        }
    }
}

// App::shutdown is not virtual, so this hides it and must be called on the derived type. The
// components go first, while the window, the OpenGL context and the GUI still exist.
void AppIntegration::shutdown(SDL_AppResult result) {
    shutdownComponents();
    App::shutdown(result);
}

// Runs a second time when the destructor follows an explicit shutdown. Most members are reset or
// tested first, so there is little left to do then; colorScheme and httpWorker are kept, so their
// stop is called again. mainQueue also stays, and closures still in it do not run unless another
// update drains it.
void AppIntegration::shutdownComponents() {
    if (colorScheme) {
        colorScheme->stop();
    }
    // A std::thread destroyed while joinable ends the process, so this has to wait for the loader
    // even when no request ever needed it.
    if (trustLoader.joinable()) {
        trustLoader.join();
    }
    if (webSocketClient) {
        try {
            webSocketClient->disconnect();
        } catch (...) {
            // Shutdown goes on whatever the channel does.
        }
    }
    if (webSocketWorker) {
        try {
            // The message callback reads webSocketWorker on the worker's thread. Stopping joins
            // that thread, so the pointer is cleared below with no callback still looking at it.
            webSocketWorker->stop();
        } catch (...) {
            // Shutdown goes on whatever the channel does.
        }
        webSocketWorker.reset();
    }
    webSocketClient.reset();

    // No worker callback may run once pages and the auth state are going:
    // the HTTP worker cancels the request in flight, drops what is queued and
    // joins its thread here. Nothing below waits for a server either: the
    // downloads, the sign-in flow (with the header) and the image loader
    // (with the cache) cancel what they have in flight.
    if (httpWorker) {
        try {
            httpWorker->stop();
        } catch (...) {
            // The thread is gone either way.
        }
    }
    // Build file downloads still running are cancelled and joined; each
    // removes its temporary file.
    if (downloadManager) {
        downloadManager->cancelAll();
    }
    if (router) {
        // The header and the first page were given shared pointers to the router, so dropping this
        // one need not free it or its pages. Clearing takes the pages down now, while the caches,
        // library and auth state they were given are still held here.
        router->clear();
        router.reset();
    }
    header.reset();
    imageCache.reset();
    imagePreload.reset();
    // Unpacking stops and its temporary folder goes; running games go on.
    library.reset();
    catalogueCache.reset();
    downloadManager.reset();
    authState.reset();
    // Its thread finishes what is queued (a logout's removal) and ends.
    sessionStore.reset();
    httpClient.reset();
}

// Runs before render in each drawn frame, and also without render when the window is hidden or
// minimised and a thread has asked for a wake. Work here must therefore not count on a frame being
// drawn after it.
void AppIntegration::update(float deltaTime) {
    App::update(deltaTime);
    updateComponents(deltaTime);
}

// Handles two actions and ignores the rest. login_success carries the profile itself, while jwt
// brings just a token, for which the settings are fetched before the user counts as signed in.
// What throws in here is caught by the drain in updateComponents, which costs that one message.
void AppIntegration::handleChannelMessage(const nlohmann::json& message) {
    if (!message.is_object()) {
        return;
    }
    const auto action = message.find("action");
    if (action == message.end() || !action->is_string()) {
        return;
    }
    if (*action == "login_success") {
        if (authState) {
            const auth::UserProfile profile = auth::parseUserProfile(message);
            const auto jwt = message.find("jwt");
            // A token that is missing or not a string is passed on as an empty string; the profile
            // is still set.
            authState->setAuthenticated(
                profile, jwt != message.end() && jwt->is_string() ? jwt->get<std::string>() : "");
        }
        return;
    }
    if (*action == "jwt") {
        const auto jwt = message.find("jwt");
        if (jwt == message.end() || !jwt->is_string() || !httpWorker || !httpClient) {
            return;
        }
        logInfo("AppIntegration::updateComponents: Received JWT, fetching user settings");
        const std::string token = jwt->get<std::string>();
        network::HttpRequest request;
        request.path = network::settingsPath();
        request.headers["QUORVEX_GAMES"] = token;
        // Runs on the HTTP worker's thread; it holds the auth state weakly so
        // that an answer arriving during shutdown touches nothing released.
        std::weak_ptr<auth::AuthState> weakAuth = authState;
        // Unlike checkRestoredToken, this applies the answer right on the worker's thread and does
        // not go through mainQueue. The observer set in keepSessions can therefore run on that
        // thread as well.
        request.callback = [weakAuth, token](const api::ApiEnvelope<nlohmann::json>& response) {
            try {
                const auto auth = weakAuth.lock();
                if (response.success && response.data.is_object() && auth) {
                    const api::UserSettings settings = response.data.get<api::UserSettings>();
                    auth::UserProfile profile;
                    profile.displayName = settings.displayName.value_or("");
                    profile.avatar = settings.avatar.value_or("");
                    profile.jwt = token;
                    auth->setAuthenticated(profile, token);
                    logInfo("AppIntegration: User settings fetched and auth state updated");
                } else {
                    logWarn("AppIntegration: Failed to fetch user settings");
                }
            } catch (const std::exception& e) {
                logError("AppIntegration: Exception parsing user settings: %s", e.what());
            } catch (...) {
                logError("AppIntegration: Unknown exception parsing user settings");
            }
        };
        httpWorker->enqueueRequest(request);
    }
}

void AppIntegration::updateComponents(float deltaTime) {
    // Drained first, so a restored or rejected session is in force before the pages are updated in
    // the same pass.
    mainQueue->drain();
    PaletteKind desktopKind = PaletteKind::Dark;
    if (colorScheme && colorScheme->takeChange(&desktopKind) && gui() != nullptr) {
        gui()->getTheme().setDesktopPreference(desktopKind);
    }
    if (webSocketWorker) {
        try {
            network::WebSocketEvent event;
            // Takes all events waiting, not one per frame. Other kinds than messages are removed
            // from the queue and skipped.
            while (webSocketWorker->pollEvent(event)) {
                if (event.kind != network::WebSocketEvent::kMessage) {
                    continue;
                }
                try {
                    handleChannelMessage(event.message);
                } catch (...) {
                    // A malformed message is dropped; the drain goes on.
                }
            }
        } catch (...) {
            // The drain ends for this frame.
        }
    }
    if (imageCache) {
        try {
            imageCache->update();
            // Uploads have a budget per frame; what is left waits for the next.
            if (imageCache->uploadsWaiting() > 0) {
                // App::drawFrame collects this request after render and asks the pacer for a frame
                // at once. Without it an idle window would stop drawing with some pictures still
                // not uploaded, until the next input.
                platform::requestAnimationFrame(std::chrono::milliseconds(0));
            }
        } catch (...) {
            // Per-frame work never stops the frame.
        }
    }
    if (library) {
        try {
            library->update();
        } catch (...) {
            // Per-frame work never stops the frame.
        }
    }
    if (router) {
        try {
            router->update(deltaTime);
        } catch (...) {
            // Per-frame work never stops the frame.
        }
    }
}

// Replaces the base frame: header first, then the current page, between one beginFrame and one
// endFrame. The header and the page each have their own handler, so that endFrame is reached and
// the GUI's frame is closed even when one of them throws.
void AppIntegration::render() {
    ImGuiLayer* layer = gui();
    SDL_Window* window = getWindow();
    if (layer != nullptr && layer->isInitialized()) {
        try {
            layer->beginFrame();
            // These sizes stand in when there is no window to ask; they match the defaults of
            // WindowConfig.
            int width = 1280;
            int height = 800;
            if (window != nullptr) {
                SDL_GetWindowSize(window, &width, &height);
            }
            if (header && router) {
                try {
                    IPage* page = router->currentPage();
                    // With no page on the router the header and the window title fall back to the
                    // program's name.
                    const std::string title = page != nullptr ? page->getTitle() : "Orbalune";
                    header->render(title, width, height);
                    // The window's title (taskbar, window switcher) follows the page.
                    std::string windowTitle = windowTitleFor(title);
                    // The title is worked out in each frame but set on the window when it differs
                    // from the last one set. Staying on a page whose title does not change makes
                    // one call, not one per frame.
                    if (window != nullptr && windowTitle != shownWindowTitle) {
                        setWindowTitle(window, windowTitle);
                        shownWindowTitle = std::move(windowTitle);
                    }
                } catch (...) {
                    // The page is still drawn below a failed header.
                }
            }
            if (router) {
                try {
                    router->render(width, height);
                } catch (...) {
                    // The frame is finished whatever a page does.
                }
            }
            layer->endFrame();
        } catch (...) {
            // Reached when beginFrame, endFrame or the size query throws. Leaving before the swap
            // keeps the last finished picture on screen and does not show a half-drawn one.
            return;
        }
    }
    // Outside the GUI test, so the buffers are swapped even when the GUI layer is not initialised.
    if (window != nullptr) {
        SDL_GL_SwapWindow(window);
    }
}
