#include "cache/ImageLoader.h"

#include "cache/ImageDecoding.h"
#include "network/TlsTrust.h"
#include "platform/HttpsUrl.h"

#include <SDL3/SDL.h>
#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <fstream>
#include <random>
#include <system_error>
#include <utility>

namespace cache {

namespace {

// A name beside `path` that no other download (of this or another process)
// picks: the key's file name plus a random suffix. Never read as a cache file.
std::filesystem::path temporaryPathFor(const std::filesystem::path& path) {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%016llx.part", static_cast<unsigned long long>(generator()));
    std::filesystem::path temporary = path;
    temporary += suffix;
    return temporary;
}

// Writes `body` to a temporary file and renames it over `path`, so that `path`
// only ever holds a complete body. On failure the temporary file is removed.
bool writeFileAtomically(const std::filesystem::path& path, const std::string& body) {
    const std::filesystem::path temporary = temporaryPathFor(path);
    bool written = false;
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out.is_open()) {
            return false;
        }
        out.write(body.data(), static_cast<std::streamsize>(body.size()));
        out.flush();
        written = out.good();
        out.close();
        written = written && !out.fail();
    }
    std::error_code error;
    if (written) {
        std::filesystem::rename(temporary, path, error);
        if (!error) {
            return true;
        }
    }
    std::filesystem::remove(temporary, error);
    return false;
}

}  // namespace

ImageLoader::ImageLoader(std::shared_ptr<network::HttpClient> httpClient,
                         std::filesystem::path cacheDirectory)
    : httpClient(std::move(httpClient)), cacheDirectory(std::move(cacheDirectory)) {
    // A new download client is made for every image, with these settings.
    downloadOptions.caBundle = network::defaultCaBundle();
    downloadOptions.connectionTimeout = std::chrono::seconds(10);
    downloadOptions.readTimeout = std::chrono::seconds(30);
    std::error_code ignored;  // the application has created the folder already
    std::filesystem::create_directories(this->cacheDirectory / "images", ignored);
}

ImageLoader::~ImageLoader() { stop(); }

void ImageLoader::start() {
    if (running.exchange(true)) {
        return;
    }
    thread = std::thread([this] { run(); });
}

void ImageLoader::stop() {
    if (!running.load()) {
        return;
    }
    if (std::this_thread::get_id() == thread.get_id()) {
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                                "ImageLoader::stop");
    }
    running.store(false);
    submitJob(ImageJob{});
    thread.join();
}

void ImageLoader::setTestOptions(const TestOptions& options) {
    std::lock_guard<std::mutex> lock(optionsMutex);
    downloadOptions = options;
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

void ImageLoader::run() {
    while (running.load()) {
        ImageJob job;
        {
            std::unique_lock<std::mutex> lock(jobMutex);
            jobCondition.wait(lock, [this] { return !jobs.empty(); });
            job = std::move(jobs.front());
            jobs.pop_front();
        }
        if (job.url.empty()) {
            continue;
        }
        try {
            processJob(job);
        } catch (...) {
            // A failing job must not end the thread; processJob has queued its result.
        }
    }
    // SDL keeps per-thread state (its error text) for threads it did not
    // create until they say they are done.
    SDL_CleanupTLS();
}

void ImageLoader::processJob(const ImageJob& job) {
    ImageResult result;
    result.url = job.url;
    try {
        const std::filesystem::path path = std::filesystem::u8path(job.filePath);
        // Throws for any error but the file's absence: the job then fails.
        if (std::filesystem::exists(path)) {
            result.success = decodeImageFile(path, result);
        } else if (downloadToFile(job.url, path)) {
            result.success = decodeImageFile(path, result);
        }
    } catch (...) {
        result.success = false;
    }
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

bool ImageLoader::downloadToFile(const std::string& url, const std::filesystem::path& path) {
    const std::optional<platform::HttpsUrl> parsed = platform::parseHttpsUrl(url);
    if (!parsed) {
        return false;
    }
    const std::string& host = parsed->host;
    const int port = parsed->port;
    const std::string& target = parsed->target;

    TestOptions options;
    {
        std::lock_guard<std::mutex> lock(optionsMutex);
        options = downloadOptions;
    }
    // Every URL, http:// ones included, is fetched over TLS with the server's
    // certificate and host name verified; redirects are not followed.
    const std::string key = host + ":" + std::to_string(port) + "|" + options.caBundle + "|" +
                            std::to_string(options.connectionTimeout.count()) + "|" +
                            std::to_string(options.readTimeout.count());
    std::unique_ptr<httplib::SSLClient>& client = clients[key];
    if (!client) {
        client = std::make_unique<httplib::SSLClient>(host, port);
        network::applyTlsTrust(*client, options.caBundle);
        client->set_connection_timeout(options.connectionTimeout);
        client->set_read_timeout(options.readTimeout);
        client->set_keep_alive(true);
    }

    const httplib::Result response = client->Get(target);
    if (!response || response->status != 200) {
        return false;
    }
    std::filesystem::create_directories(path.parent_path());
    return writeFileAtomically(path, response->body);
}

}  // namespace cache
