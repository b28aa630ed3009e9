// The download tests' peers, each run as a process of its own so that signal
// actions, memory and threads are its own and not the test's:
//
//   serve CERT KEY     an HTTPS file server on 127.0.0.1 (free port). It prints
//                      "LISTENING <port>" and one "REQUEST <path> range=<Range>
//                      if-range=<If-Range> etag=<ETag sent>" line per request,
//                      and serves
//                      GET /files/<name> with these query options:
//                        size=N     body of N bytes (default 1 MiB), byte i
//                                   being patternByte(i)
//                        etag=TAG   the ETag (default v1; "rotate": a new one
//                                   for every request); an If-Range with
//                                   another value gets the whole body
//                        norange=1  ignores Range (always 200)
//                      and, for a Range it answers, answers that do not
//                      continue the file:
//                        refuse=S   status S and no body
//                        skew=N     a range that starts N bytes later
//                        short=N    a range that ends N bytes before the end
//                        lie=N      a body N bytes shorter than its range
//                        crange=T   Content-Range T (whatever it says; FIRST
//                                   in it stands for the first byte asked
//                                   for) and the rest of the file, chunked
//                        cut=N      closes the connection after N body bytes
//                        stall=N    sends nothing more after N body bytes
//                        hold=N     as stall=N, for a request without a
//                                   Range only (a transfer's first): it
//                                   cannot end before the test pauses it,
//                                   and the resumed request runs to the end
//                        paced=1    sends 16 KiB pieces 5 ms apart
//                        chunked=1  no Content-Length
//                        endless=1  chunked pieces without end
//   fetch URL CA DIR   downloads URL into DIR with the client's DownloadManager,
//                      with SIGPIPE at its default action, cancels once bytes
//                      arrived, and prints "STATE <state> MESSAGE <text>".
#include "network/DownloadManager.h"

#include <httplib.h>

#include <signal.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr std::size_t piece = 16384;

char patternByte(std::size_t index) { return static_cast<char>((index * 131 + 7) % 251); }

std::size_t numberParam(const httplib::Request& request, const char* name, std::size_t fallback) {
    return request.has_param(name) ? std::strtoull(request.get_param_value(name).c_str(), nullptr, 10)
                                   : fallback;
}

int serve(const char* cert, const char* key) {
    httplib::SSLServer server(cert, key);
    server.Get("/files/.*", [](const httplib::Request& request, httplib::Response& response) {
        const std::size_t size = numberParam(request, "size", 1 << 20);
        static std::atomic<int> requests{0};
        const int number = ++requests;
        std::string etag = request.has_param("etag") ? request.get_param_value("etag") : "v1";
        if (etag == "rotate") {
            etag = "r" + std::to_string(number);
        }
        etag = "\"" + etag + "\"";
        printf("REQUEST %s range=%s if-range=%s etag=%s\n", request.path.c_str(),
               request.get_header_value("Range").c_str(), request.get_header_value("If-Range").c_str(),
               etag.c_str());
        fflush(stdout);
        std::size_t stall = numberParam(request, "stall", SIZE_MAX);
        if (!request.has_header("Range")) {
            stall = std::min(stall, numberParam(request, "hold", SIZE_MAX));
        }
        const std::size_t cut = numberParam(request, "cut", SIZE_MAX);
        const bool paced = request.has_param("paced");
        const bool endless = request.has_param("endless");
        response.set_header("ETag", etag);
        // This handler answers the Range itself (status, Content-Range and a
        // body that starts at the first byte asked for). The server would
        // otherwise apply the parsed ranges once more after the handler: cut
        // the provider's body again and announce a Content-Range and a
        // Content-Length of its own, or turn an answer left without a status
        // into a 206. The request object is the server's own, not a
        // constant, so its ranges may be cleared here.
        const_cast<httplib::Request&>(request).ranges.clear();

        std::size_t begin = 0;
        std::size_t length = size;                    // bytes in this answer's body
        bool unsized = request.has_param("chunked");  // sent without a Content-Length
        const std::string range = request.get_header_value("Range");
        const std::string ifRange = request.get_header_value("If-Range");
        if (!range.empty() && !request.has_param("norange") && (ifRange.empty() || ifRange == etag)) {
            if (range.rfind("bytes=", 0) != 0 || range.back() != '-') {
                response.status = 416;
                return;
            }
            begin = std::strtoull(range.c_str() + 6, nullptr, 10);
            if (begin >= size) {
                response.status = 416;
                response.set_header("Content-Range", "bytes */" + std::to_string(size));
                return;
            }
            if (request.has_param("refuse")) {
                response.status = static_cast<int>(numberParam(request, "refuse", 500));
                return;
            }
            if (request.has_param("crange")) {
                response.status = 206;
                std::string contentRange = request.get_param_value("crange");
                const std::size_t first = contentRange.find("FIRST");
                if (first != std::string::npos) {
                    contentRange.replace(first, 5, std::to_string(begin));
                }
                response.set_header("Content-Range", contentRange);
                length = size - begin;
                unsized = true;
            } else {
                begin = std::min(begin + numberParam(request, "skew", 0), size - 1);
                const std::size_t end =
                    std::max(size - std::min(numberParam(request, "short", 0), size), begin + 1);
                response.status = 206;
                response.set_header("Content-Range", "bytes " + std::to_string(begin) + "-" +
                                                         std::to_string(end - 1) + "/" +
                                                         std::to_string(size));
                length = end - begin - std::min(numberParam(request, "lie", 0), end - begin - 1);
            }
        }
        auto provide = [=](std::size_t offset, httplib::DataSink& sink) {
            // offset counts from the start of this response's body.
            if (offset >= cut) {
                return false;
            }
            if (offset >= stall) {
                const auto until = std::chrono::steady_clock::now() + 20s;
                while (sink.is_writable() && std::chrono::steady_clock::now() < until) {
                    std::this_thread::sleep_for(10ms);
                }
                return false;
            }
            if (paced) {
                std::this_thread::sleep_for(5ms);
            }
            const std::size_t count = std::min({piece, cut - offset, endless ? piece : length - offset});
            std::string data(count, '\0');
            for (std::size_t i = 0; i < count; ++i) {
                data[i] = patternByte(begin + offset + i);
            }
            return sink.write(data.data(), data.size());
        };
        if (endless || unsized) {
            response.set_chunked_content_provider(
                "application/octet-stream",
                [=, sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
                    if (!endless && sent >= length) {
                        sink.done();
                        return true;
                    }
                    const bool ok = provide(sent, sink);
                    sent += piece;
                    return ok;
                });
        } else {
            response.set_content_provider(length, "application/octet-stream",
                                          [=](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                              return provide(offset, sink);
                                          });
        }
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        return 1;
    }
    printf("LISTENING %d\n", port);
    fflush(stdout);
    return server.listen_after_bind() ? 0 : 1;
}

const char* stateName(network::DownloadState state) {
    switch (state) {
        case network::DownloadState::Queued:
            return "Queued";
        case network::DownloadState::Running:
            return "Running";
        case network::DownloadState::Paused:
            return "Paused";
        case network::DownloadState::Done:
            return "Done";
        case network::DownloadState::Failed:
            return "Failed";
        case network::DownloadState::Cancelled:
            return "Cancelled";
    }
    return "?";
}

int fetchAndCancel(const char* url, const char* ca, const char* folder) {
    // Spawned processes inherit an ignored SIGPIPE: put the default back, as
    // a process that never touched it has.
    signal(SIGPIPE, SIG_DFL);
    network::DownloadManager::Settings settings;
    settings.directory = folder;
    settings.transfer.caBundle = ca;
    network::DownloadManager downloads(settings);
    if (!downloads.start("row", url, "game.zip", std::nullopt)) {
        return 2;
    }
    network::DownloadStatus status;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    const auto unfinished = [&] {
        return status.state == network::DownloadState::Queued ||
               status.state == network::DownloadState::Running;
    };
    while (downloads.status("row", &status) && status.received == 0 && unfinished() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    downloads.cancel("row");
    while (downloads.status("row", &status) && unfinished() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    printf("STATE %s MESSAGE %s\n", stateName(status.state), status.message.c_str());
    fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve" && argc == 4) {
        return serve(argv[2], argv[3]);
    }
    if (mode == "fetch" && argc == 5) {
        return fetchAndCancel(argv[2], argv[3], argv[4]);
    }
    fprintf(stderr, "usage: %s serve CERT KEY | fetch URL CA DIR\n", argv[0]);
    return 64;
}
