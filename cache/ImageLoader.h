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
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace httplib {
class SSLClient;
}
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
    // Called on the loader thread after each result is queued, so the frame
    // loop wakes to upload it. Any thread.
    void setWakeCallback(std::function<void()> callback);

    // Fetches `url` into the file `path` over HTTPS (verified): the body goes to
    // a temporary file beside it that replaces `path` only once complete.
    // False for a URL that is no http(s) URL, no response, a status other than
    // 200, or a file that cannot be written. May throw std::exception (a
    // folder that cannot be created, a port out of range). Loader thread.
    bool downloadToFile(const std::string& url, const std::filesystem::path& path);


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

    // One client per server, kept between downloads so that the trust store
    // is loaded and the TLS connection made once, not for every image. Used
    // only by the thread that downloads (the loader thread).
    std::map<std::string, std::unique_ptr<httplib::SSLClient>> clients;

    // Jobs, guarded by jobMutex; jobCondition wakes the thread.
    std::mutex jobMutex;
    std::condition_variable jobCondition;
    std::deque<ImageJob> jobs;

    // Results, guarded by resultMutex; resultCondition is signalled on every push.
    std::mutex resultMutex;
    std::condition_variable resultCondition;
    std::deque<ImageResult> results;

    // Guarded by wakeMutex.
    std::mutex wakeMutex;
    std::function<void()> wakeCallback;

    // The thread; `running` is cleared by stop() while the thread reads it.
    std::thread thread;
    std::atomic<bool> running{false};
};

}  // namespace cache
