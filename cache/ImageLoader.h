// The image cache's background loader: one thread that takes jobs in order,
// takes each image from its cache file or downloads it there first, decodes
// it and queues the result. Owned by ImageCache. submitJob, tryPopResult,
// waitForResult, start and stop may be called from any thread but the loader
// thread; the cache calls them from the main thread. No OpenGL here.
#pragma once

#include "cache/ImageResult.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace network {
class HttpClient;
}

namespace cache {

class ImageLoader {
public:
    // Creates the folder "images" in cacheDirectory (errors ignored). The HTTP
    // client is only held: downloads use a TLS client of their own.
    ImageLoader(std::shared_ptr<network::HttpClient> httpClient, std::filesystem::path cacheDirectory);
    // Stops and joins the thread.
    ~ImageLoader();

    ImageLoader(const ImageLoader&) = delete;
    ImageLoader& operator=(const ImageLoader&) = delete;

    // Starts the thread; nothing when it already runs.
    void start();
    // Lets the thread finish the job it is on, drops the queued ones and joins
    // it; nothing when not running. Throws std::system_error
    // (resource_deadlock_would_occur) when called on the loader thread.
    void stop();
    bool isRunning() const { return running.load(); }

    void submitJob(const ImageJob& job);
    // Moves the oldest finished result into `out`; false when there is none.
    bool tryPopResult(ImageResult& out);
    // Waits up to `timeout` for a finished result to be queued; true when one
    // is there. Never takes it off the queue.
    bool waitForResult(std::chrono::milliseconds timeout);

    // Fetches `url` into the file `path` over HTTPS (verified): the body goes to
    // a temporary file beside it that replaces `path` only once complete.
    // False for a URL that is no http(s) URL, no response, a status other than
    // 200, or a file that cannot be written. May throw std::exception (a
    // folder that cannot be created, a port out of range). Loader thread.
    bool downloadToFile(const std::string& url, const std::filesystem::path& path);

    // Where a download goes: the host, the port (443 for https://, 80 for
    // http://, unless the URL names one) and the request target ("/" when the
    // URL has no path; query and fragment are kept). Nothing for a URL that is
    // not "http(s)://host[:digits][/...]" without line breaks. Throws
    // std::out_of_range for a port that does not fit an int. Any thread.
    struct DownloadTarget {
        std::string host;
        int port = 443;
        std::string target;
    };
    static std::optional<DownloadTarget> parseDownloadUrl(const std::string& url);

    // --- For tests only -------------------------------------------------------
    // Downloads trust caBundle (besides the system store) instead of the
    // build's bundle and use these timeouts. The program never calls this.
    struct TestOptions {
        std::string caBundle;
        std::chrono::milliseconds connectionTimeout{10000};
        std::chrono::milliseconds readTimeout{30000};
    };
    void setTestOptions(const TestOptions& options);

private:
    void run();
    void processJob(const ImageJob& job);

    // Configuration.
    std::shared_ptr<network::HttpClient> httpClient;
    std::filesystem::path cacheDirectory;
    // Download settings, guarded by optionsMutex (tests may change them).
    std::mutex optionsMutex;
    TestOptions downloadOptions;

    // Jobs, guarded by jobMutex; jobCondition wakes the thread.
    std::mutex jobMutex;
    std::condition_variable jobCondition;
    std::deque<ImageJob> jobs;

    // Results, guarded by resultMutex; resultCondition is signalled on every push.
    std::mutex resultMutex;
    std::condition_variable resultCondition;
    std::deque<ImageResult> results;

    // The thread; `running` is cleared by stop() while the thread reads it.
    std::thread thread;
    std::atomic<bool> running{false};
};

}  // namespace cache
