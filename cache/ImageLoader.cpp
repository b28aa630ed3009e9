#include "cache/ImageLoader.h"

#include "cache/ImageDecoding.h"
#include "network/CancellationScope.h"
#include "network/HttpClient.h"
#include "network/HttpsTransfer.h"
#include "network/TlsTrust.h"
#include "platform/ControlCharacters.h"
#include "platform/HttpsUrl.h"
#include "platform/Platform.h"

#include <SDL3/SDL.h>
#include <errno.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <system_error>
#include <utility>

namespace cache {

namespace {

// Replaces the file at `path` with `body` through a temporary file beside
// it, so that `path` only ever holds a complete body. On failure the
// temporary file is removed.
bool writeFileAtomically(const std::filesystem::path& path, const std::string& body) {
    std::optional<network::TemporaryFile> file =
        network::TemporaryFile::create(path.parent_path(), path.filename().string());
    if (!file) {
        return false;
    }
    const char* data = body.data();
    std::size_t left = body.size();
    while (left > 0) {
        const ssize_t written = ::write(file->fd(), data, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return file->publishReplacing(path);
}

bool hasTgaExtension(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".tga";
}

const char* failureText(DecodeFailure failure) {
    switch (failure) {
        case DecodeFailure::UnknownFormat:
            return "not a known image format";
        case DecodeFailure::TooLarge:
            return "image too large";
        case DecodeFailure::Corrupt:
            return "image cannot be decoded";
        case DecodeFailure::Unreadable:
            return "file cannot be read";
        case DecodeFailure::None:
            break;
    }
    return "";
}

std::string serverKeyFor(const std::string& url) {
    const std::optional<platform::HttpsUrl> parsed = platform::parseHttpsUrl(url);
    return parsed ? parsed->host + ":" + std::to_string(parsed->port) : std::string();
}

}  // namespace

ImageLoader::ImageLoader(std::shared_ptr<network::HttpClient> httpClient,
                         std::filesystem::path cacheDirectory)
    : httpClient(std::move(httpClient)), cacheDirectory(std::move(cacheDirectory)) {
    // Image hosts are trusted like the API.
    downloadOptions.caBundle =
        this->httpClient ? this->httpClient->trustedCaBundle() : network::defaultCaBundle();
    downloadOptions.connectionTimeout = std::chrono::seconds(10);
    // A stall: no byte for this long fails the download; nor may the whole
    // transfer take longer than an API request may.
    downloadOptions.readTimeout = std::chrono::seconds(30);
    downloadOptions.deadline = std::chrono::seconds(30);
    // Thumbnails arrive well within this; one that takes longer no longer
    // keeps the next images of its server waiting.
    downloadOptions.slowAfter = std::chrono::seconds(2);
    std::error_code ignored;  // the application has created the folder already
    std::filesystem::create_directories(this->cacheDirectory / "images", ignored);
}

ImageLoader::~ImageLoader() { stop(); }

void ImageLoader::start() {
    if (running.exchange(true)) {
        return;
    }
    // A fresh scope for each run: the last one was cancelled by stop().
    cancellation = std::make_shared<network::CancellationScope>();
    thread = std::thread([this] { run(); });
    for (int i = 0; i < kDownloadThreads + kSpareDownloadThreads; ++i) {
        downloadThreads.emplace_back([this, scope = cancellation] {
            const network::CancellationScope::Binding binding(*scope);
            runDownloads();
        });
    }
}

void ImageLoader::stop() {
    if (!running.load()) {
        return;
    }
    const auto self = std::this_thread::get_id();
    const bool onOwnThread =
        self == thread.get_id() || std::any_of(downloadThreads.begin(), downloadThreads.end(),
                                               [&](const std::thread& t) { return t.get_id() == self; });
    if (onOwnThread) {
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                                "ImageLoader::stop");
    }
    {
        std::lock_guard<std::mutex> lock(jobMutex);
        running.store(false);
    }
    // Ends the downloads in flight in whatever phase they are.
    cancellation->cancel();
    jobCondition.notify_all();
    downloadCondition.notify_all();
    thread.join();
    for (std::thread& t : downloadThreads) {
        t.join();
    }
    downloadThreads.clear();
    {
        std::lock_guard<std::mutex> lock(jobMutex);
        jobs.clear();
        downloads.clear();
        activeDownloads.clear();
    }
    std::list<PooledClient> closed;  // their connections end here
    std::lock_guard<std::mutex> lock(poolMutex);
    closed.swap(idleClients);
}

void ImageLoader::setTestOptions(const TestOptions& options) {
    std::lock_guard<std::mutex> lock(optionsMutex);
    downloadOptions = options;
}

std::size_t ImageLoader::openClientCount() const {
    std::lock_guard<std::mutex> lock(poolMutex);
    return idleClients.size() + clientsInUse;
}

void ImageLoader::submitJob(const ImageJob& job) {
    {
        std::lock_guard<std::mutex> lock(jobMutex);
        jobs.push_back(job);
    }
    jobCondition.notify_one();
}

bool ImageLoader::tryPopResult(ImageResult& out) {
    std::lock_guard<std::mutex> lock(resultMutex);
    if (results.empty()) {
        return false;
    }
    out = std::move(results.front());
    results.pop_front();
    return true;
}

bool ImageLoader::waitForResult(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(resultMutex);
    return resultCondition.wait_for(lock, timeout, [this] { return !results.empty(); });
}

std::size_t ImageLoader::resultCount() const {
    std::lock_guard<std::mutex> lock(resultMutex);
    return results.size();
}

void ImageLoader::run() {
    for (;;) {
        ImageJob job;
        {
            std::unique_lock<std::mutex> lock(jobMutex);
            jobCondition.wait(lock, [this] { return !jobs.empty() || !running.load(); });
            if (!running.load()) {
                break;
            }
            job = std::move(jobs.front());
            jobs.pop_front();
        }
        if (job.url.empty()) {
            continue;
        }
        try {
            processCachedJob(job);
        } catch (...) {
            // A failing job must not end the thread; the job has queued its result.
        }
    }
    // SDL keeps per-thread state (its error text) for threads it did not
    // create until they say they are done.
    SDL_CleanupTLS();
}

void ImageLoader::runDownloads() {
    for (;;) {
        ImageJob job;
        std::list<ActiveDownload>::iterator active;
        {
            std::unique_lock<std::mutex> lock(jobMutex);
            for (;;) {
                if (!running.load()) {
                    break;
                }
                std::chrono::milliseconds slowAfter;
                {
                    std::lock_guard<std::mutex> optionsLock(optionsMutex);
                    slowAfter = downloadOptions.slowAfter;
                }
                // Only downloads that are not slow yet hold a place; the
                // earliest of them to turn slow wakes the waiting threads.
                const auto now = std::chrono::steady_clock::now();
                int holding = 0;
                std::map<std::string, int> holdingPerServer;
                std::optional<std::chrono::steady_clock::time_point> nextChange;
                for (const ActiveDownload& download : activeDownloads) {
                    const auto turnsSlow = download.started + slowAfter;
                    if (turnsSlow > now) {
                        ++holding;
                        ++holdingPerServer[download.server];
                        nextChange = nextChange ? std::min(*nextChange, turnsSlow) : turnsSlow;
                    }
                }
                auto next = downloads.end();
                if (holding < kDownloadThreads) {
                    next = std::find_if(downloads.begin(), downloads.end(), [&](const auto& queued) {
                        const auto found = holdingPerServer.find(queued.first);
                        return found == holdingPerServer.end() || found->second < kMaxDownloadsPerHost;
                    });
                }
                if (next != downloads.end()) {
                    active = activeDownloads.insert(activeDownloads.end(), ActiveDownload{next->first, now});
                    job = std::move(next->second);
                    downloads.erase(next);
                    break;
                }
                if (nextChange && !downloads.empty()) {
                    downloadCondition.wait_until(lock, *nextChange);
                } else {
                    downloadCondition.wait(lock);
                }
            }
            if (!running.load()) {
                break;
            }
        }
        try {
            processDownloadJob(job);
        } catch (...) {
            // As in run(): the job has queued its result.
        }
        {
            std::lock_guard<std::mutex> lock(jobMutex);
            activeDownloads.erase(active);
        }
        downloadCondition.notify_all();
    }
    SDL_CleanupTLS();
}

void ImageLoader::pushResult(ImageResult result) {
    if (!result.success) {
        result.pixels.clear();
        result.width = 0;
        result.height = 0;
    }
    {
        std::lock_guard<std::mutex> lock(resultMutex);
        results.push_back(std::move(result));
    }
    resultCondition.notify_all();
    std::function<void()> wake;
    {
        std::lock_guard<std::mutex> lock(wakeMutex);
        wake = wakeCallback;
    }
    if (wake) {
        wake();
    }
}

void ImageLoader::setWakeCallback(std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(wakeMutex);
    wakeCallback = std::move(callback);
}

void ImageLoader::processCachedJob(const ImageJob& job) {
    std::filesystem::file_status status;
    try {
        // The entry itself, not what a link at its name points to.
        status = std::filesystem::symlink_status(std::filesystem::u8path(job.filePath));
    } catch (...) {
        ImageResult failed;
        failed.url = job.url;
        pushResult(std::move(failed));
        return;
    }
    if (std::filesystem::is_regular_file(status)) {
        decodeAndQueue(job, false);
        return;
    }
    // Missing, or something that is no cache file (a link, a FIFO, a
    // folder): downloaded again, which replaces the entry.
    {
        std::lock_guard<std::mutex> lock(jobMutex);
        downloads.emplace_back(serverKeyFor(job.url), job);
    }
    downloadCondition.notify_all();
}

void ImageLoader::processDownloadJob(const ImageJob& job) {
    bool downloaded = false;
    try {
        downloaded = downloadToFile(job.url, std::filesystem::u8path(job.filePath));
    } catch (...) {
        downloaded = false;
    }
    if (!downloaded && !running.load()) {
        return;  // cancelled by stop(): no result, as for a queued job
    }
    if (!downloaded) {
        ImageResult failed;
        failed.url = job.url;
        pushResult(std::move(failed));
        return;
    }
    decodeAndQueue(job, true);
}

void ImageLoader::decodeAndQueue(const ImageJob& job, bool downloaded) {
    ImageResult result;
    result.url = job.url;
    try {
        const std::filesystem::path path = std::filesystem::u8path(job.filePath);
        std::string bytes;
        if (!readImageFile(path, bytes)) {
            logWarn("ImageLoader: %s, remembered as failed (URL: %s)", failureText(DecodeFailure::Unreadable),
                    platform::escapedForLog(job.url).c_str());
        } else if (!downloaded && bytes == kRefusedMarker) {
            // Refused in an earlier run: failed again without a look at it.
        } else {
            DecodeFailure failure = DecodeFailure::None;
            // Decoders keep no shared state: the threads decode at once.
            result.success = decodeImageBytes(bytes, hasTgaExtension(path), result, &failure);
            if (!result.success) {
                logWarn("ImageLoader: %s, remembered as failed (URL: %s)", failureText(failure),
                        platform::escapedForLog(job.url).c_str());
                // Frees the disk and spares every later run the decoder.
                writeFileAtomically(path, kRefusedMarker);
            }
        }
    } catch (...) {
        result.success = false;
    }
    pushResult(std::move(result));
}

std::unique_ptr<httplib::SSLClient> ImageLoader::takeClient(const std::string& key,
                                                            const platform::HttpsUrl& url,
                                                            const TestOptions& options) {
    {
        std::lock_guard<std::mutex> lock(poolMutex);
        ++clientsInUse;
        const auto found = std::find_if(idleClients.begin(), idleClients.end(),
                                        [&](const PooledClient& pooled) { return pooled.key == key; });
        if (found != idleClients.end()) {
            std::unique_ptr<httplib::SSLClient> client = std::move(found->client);
            idleClients.erase(found);
            return client;
        }
    }
    network::TransferSettings settings;
    settings.caBundle = options.caBundle;
    settings.connectTimeout = options.connectionTimeout;
    settings.readTimeout = options.readTimeout;
    try {
        std::unique_ptr<httplib::SSLClient> client = network::makeHttpsClient(url, settings);
        client->set_keep_alive(true);
        // Bounds every wait of a request after it connected by what is left
        // of the deadline, however the server spaces its bytes.
        client->set_max_timeout(options.deadline);
        return client;
    } catch (...) {
        std::lock_guard<std::mutex> lock(poolMutex);
        --clientsInUse;
        throw;
    }
}

void ImageLoader::returnClient(std::string key, std::unique_ptr<httplib::SSLClient> client) {
    std::list<PooledClient> dropped;  // closed after the lock is let go
    {
        std::lock_guard<std::mutex> lock(poolMutex);
        --clientsInUse;
        if (client) {
            idleClients.push_front(PooledClient{std::move(key), std::move(client)});
        }
        while (idleClients.size() > kMaxIdleClients) {
            dropped.splice(dropped.begin(), idleClients, std::prev(idleClients.end()));
        }
    }
}

bool ImageLoader::downloadToFile(const std::string& url, const std::filesystem::path& path) {
    const std::optional<platform::HttpsUrl> parsed = platform::parseHttpsUrl(url);
    if (!parsed) {
        return false;
    }
    TestOptions options;
    {
        std::lock_guard<std::mutex> lock(optionsMutex);
        options = downloadOptions;
    }
    const std::string key = parsed->host + ":" + std::to_string(parsed->port) + "|" + options.caBundle + "|" +
                            std::to_string(options.connectionTimeout.count()) + "|" +
                            std::to_string(options.readTimeout.count()) + "|" +
                            std::to_string(options.deadline.count());
    // The new file replaces whatever is at its name; only an empty folder
    // would be in the way (a folder with files in it stays, and this fails).
    std::error_code ignored;
    if (std::filesystem::is_directory(std::filesystem::symlink_status(path, ignored))) {
        std::filesystem::remove(path, ignored);
    }
    std::unique_ptr<httplib::SSLClient> client = takeClient(key, *parsed, options);
    const network::TransferResult result =
        network::downloadToPath(*client, parsed->target, path, static_cast<std::int64_t>(kMaxImageFileBytes));
    returnClient(key, std::move(client));
    return result.ok();
}

}  // namespace cache
