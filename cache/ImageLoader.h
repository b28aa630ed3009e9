// The image cache's background loader: a thread that takes jobs in order and
// decodes images already in their cache file, and a few download threads that
// fetch the others into their cache file first (at most kMaxDownloadsPerHost
// from one server at once, so a stalled server holds up only its own images)
// and then decode them. Each download has an overall deadline, and one that
// has run for long (a server dripping its bytes) stops counting against
// those limits: spare threads take the next images while it finishes. Each
// thread decodes its own images, at the same time as the others; results are
// queued as they finish. Owned by ImageCache. submitJob, tryPopResult,
// waitForResult, start and stop may be called from any thread but the
// loader's own; the cache calls them from the main thread. No OpenGL here.
#pragma once

#include "cache/ImageResult.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class SSLClient;
}
namespace network {
class CancellationScope;
class HttpClient;
}  // namespace network
namespace platform {
struct HttpsUrl;
}

namespace cache {

// Downloads running at once, in all and from one server (host and port),
// not counting slow ones.
inline constexpr int kDownloadThreads = 4;
inline constexpr int kMaxDownloadsPerHost = 2;
// Threads beyond kDownloadThreads that take over while downloads are slow:
// with this many slow ones, the next images wait again.
inline constexpr int kSpareDownloadThreads = 4;
// TLS clients kept open between downloads, the least recently used dropped first.
inline constexpr std::size_t kMaxIdleClients = 4;

class ImageLoader {
public:
    // Creates the folder "images" in cacheDirectory (errors ignored). The HTTP
    // client is only held: downloads use TLS clients of their own.
    ImageLoader(std::shared_ptr<network::HttpClient> httpClient, std::filesystem::path cacheDirectory);
    // Stops and joins the threads.
    ~ImageLoader();

    ImageLoader(const ImageLoader&) = delete;
    ImageLoader& operator=(const ImageLoader&) = delete;

    // Starts the threads; nothing when they already run.
    void start();
    // Returns without waiting for any server: downloads in flight are
    // cancelled in whatever phase they are (their connections shut down;
    // they give no result and leave no file), a decode in progress is
    // finished, queued jobs are dropped and the threads joined; closes the
    // connections kept open; nothing when not running. start() may follow.
    // Throws std::system_error (resource_deadlock_would_occur) when called on
    // one of the loader's threads.
    void stop();
    bool isRunning() const { return running.load(); }

    void submitJob(const ImageJob& job);
    // Moves the oldest finished result into `out`; false when there is none.
    bool tryPopResult(ImageResult& out);
    // Waits up to `timeout` for a finished result to be queued; true when one
    // is there. Never takes it off the queue.
    bool waitForResult(std::chrono::milliseconds timeout);
    // Finished results not taken yet.
    std::size_t resultCount() const;
    // Called on a loader thread after each result is queued, so the frame
    // loop wakes to upload it. Any thread.
    void setWakeCallback(std::function<void()> callback);

    // Fetches `url` into the file `path` over HTTPS (verified), through the
    // network layer's transfer helper: the body is streamed to a temporary
    // file beside it that replaces `path` only once complete. The request
    // target never holds the URL's fragment. False for a URL that is no
    // http(s) URL, no response, a status other than 200, a body larger than
    // kMaxImageFileBytes (announced or received), a stall of the read
    // timeout, a transfer not done by the deadline (from the request's
    // start), a folder or file that cannot be written, or a cancel by
    // stop(). May throw std::bad_alloc. Download threads (tests call it from
    // theirs).
    bool downloadToFile(const std::string& url, const std::filesystem::path& path);

    // The content a cache file is replaced with once it was refused or could
    // not be decoded: later runs fail it at once, without decoding or
    // downloading it again.
    static constexpr const char* kRefusedMarker = "orbalune: refused image\n";

    // --- For tests only -------------------------------------------------------
    // Downloads trust caBundle (besides the system store) instead of the
    // build's bundle and use these timeouts. The program never calls this.
    struct TestOptions {
        std::string caBundle;
        std::chrono::milliseconds connectionTimeout{10000};
        std::chrono::milliseconds readTimeout{30000};
        // The whole transfer, as for API requests.
        std::chrono::milliseconds deadline{30000};
        // A download running this long no longer holds a place.
        std::chrono::milliseconds slowAfter{2000};
    };
    void setTestOptions(const TestOptions& options);
    // TLS clients kept open now (idle ones and those downloading).
    std::size_t openClientCount() const;

private:
    struct PooledClient {
        std::string key;
        std::unique_ptr<httplib::SSLClient> client;
    };

    void run();
    void runDownloads();
    void processCachedJob(const ImageJob& job);
    void processDownloadJob(const ImageJob& job);
    void decodeAndQueue(const ImageJob& job, bool downloaded);
    void pushResult(ImageResult result);
    std::unique_ptr<httplib::SSLClient> takeClient(const std::string& key, const platform::HttpsUrl& url,
                                                   const TestOptions& options);
    void returnClient(std::string key, std::unique_ptr<httplib::SSLClient> client);

    // Configuration.
    std::shared_ptr<network::HttpClient> httpClient;
    std::filesystem::path cacheDirectory;
    // Download settings, guarded by optionsMutex (tests may change them).
    mutable std::mutex optionsMutex;
    TestOptions downloadOptions;

    // TLS clients kept between downloads, so that the TLS connection is made
    // once per server rather than per image; most recently used first. A
    // download takes its client out and puts it back, so a client is used by
    // one thread at a time. Guarded by poolMutex, which is never held during
    // a request.
    mutable std::mutex poolMutex;
    std::list<PooledClient> idleClients;
    std::size_t clientsInUse = 0;

    // A download under way: its server (host:port) and when it began.
    struct ActiveDownload {
        std::string server;
        std::chrono::steady_clock::time_point started;
    };

    // Jobs, guarded by jobMutex: those taken in order by the loader thread
    // (jobCondition), those waiting for a download thread (downloadCondition),
    // and the downloads running.
    std::mutex jobMutex;
    std::condition_variable jobCondition;
    std::condition_variable downloadCondition;
    std::deque<ImageJob> jobs;
    std::deque<std::pair<std::string, ImageJob>> downloads;  // server (host:port), job
    std::list<ActiveDownload> activeDownloads;

    // Results, guarded by resultMutex; resultCondition is signalled on every push.
    mutable std::mutex resultMutex;
    std::condition_variable resultCondition;
    std::deque<ImageResult> results;

    // Guarded by wakeMutex.
    std::mutex wakeMutex;
    std::function<void()> wakeCallback;

    // Bound on the download threads of one run and cancelled by stop();
    // replaced by start() before any thread runs.
    std::shared_ptr<network::CancellationScope> cancellation;

    // The threads; `running` is cleared by stop() while they read it.
    std::thread thread;
    std::vector<std::thread> downloadThreads;
    std::atomic<bool> running{false};
};

}  // namespace cache
