// The least an HTTPS server on the same library can do per request: one
// route answering a fixed body read from a file, with keep-alive and
// TCP_NODELAY as the demo service sets them. The floor of
// tools/measure-demo.sh. Prints "Listening on https://127.0.0.1:PORT".
//   orbalune-minimal-server CERT KEY BODY_FILE PATH
#include <httplib.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s CERT KEY BODY_FILE PATH\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[3], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string body = text.str();
    if (!in || body.empty()) {
        std::fprintf(stderr, "orbalune-minimal-server: cannot read %s\n", argv[3]);
        return 1;
    }
    httplib::SSLServer server(argv[1], argv[2]);
    if (!server.is_valid()) {
        std::fprintf(stderr, "orbalune-minimal-server: the certificate or key is unusable\n");
        return 1;
    }
    const unsigned cores = std::thread::hardware_concurrency();
    server.new_task_queue = [cores] { return new httplib::ThreadPool(cores > 8 ? cores : 8); };
    server.set_keep_alive_timeout(5);
    server.set_tcp_nodelay(true);
    server.Get(argv[4], [&body](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/json; charset=utf-8");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return 1;
    std::printf("Listening on https://127.0.0.1:%d\n", port);
    std::fflush(stdout);
    return server.listen_after_bind() ? 0 : 1;
}
