// Kept-alive HTTPS load: N connections, each one thread sending GET requests
// one after another for a number of seconds; prints the requests answered
// with 200 per second and the failures. The counterpart of
// MinimalServer.cpp in tools/measure-demo.sh.
//   orbalune-http-load HOST PORT CA_FILE PATH CONNECTIONS SECONDS
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s HOST PORT CA_FILE PATH CONNECTIONS SECONDS\n", argv[0]);
        return 2;
    }
    const std::string host = argv[1], ca = argv[3], path = argv[4];
    const int port = std::atoi(argv[2]);
    const int connections = std::atoi(argv[5]);
    const double seconds = std::atof(argv[6]);
    if (port <= 0 || connections <= 0 || connections > 256 || seconds <= 0 || seconds > 600) {
        std::fprintf(stderr, "orbalune-http-load: bad port, connection count or duration\n");
        return 2;
    }
    std::atomic<long> answered{0}, failed{0};
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (int i = 0; i < connections; ++i) {
        threads.emplace_back([&] {
            httplib::SSLClient client(host, port);
            client.set_ca_cert_path(ca.c_str());
            client.enable_server_certificate_verification(true);
            client.set_keep_alive(true);
            client.set_read_timeout(10);
            while (std::chrono::steady_clock::now() < end) {
                auto r = client.Get(path);
                if (r && r->status == 200 && !r->body.empty())
                    ++answered;
                else
                    ++failed;
            }
        });
    }
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("requests/s %.0f failed %ld\n", static_cast<double>(answered.load()) / elapsed,
                failed.load());
    return failed.load() == 0 ? 0 : 1;
}
