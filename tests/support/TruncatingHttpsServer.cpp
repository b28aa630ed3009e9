/*
 * Runs an httplib TLS server on its own thread, with a content provider that stops after half the
 * body. The constructor loads the certificate, registers the handler, binds and then starts the
 * listener; the destructor stops and joins it.
 */
#include "support/TruncatingHttpsServer.h"

#include "support/TestCertificates.h"

#include <httplib.h>

#include <stdexcept>

namespace testsupport {

TruncatingHttpsServer::TruncatingHttpsServer(std::string fullBody) : body(std::move(fullBody)) {
    const CertificateFiles& files = TestCertificates::shared().localhost();
    server = std::make_unique<httplib::SSLServer>(files.certPath.c_str(), files.keyPath.c_str());
    if (!server->is_valid()) {
        throw std::runtime_error("TruncatingHttpsServer: cannot load certificate " + files.certPath);
    }
    server->Get(".*", [this](const httplib::Request&, httplib::Response& response) {
        ++requests;
        // httplib asks for more until the announced size is reached: with 10 bytes, the call at
        // offset 0 writes 5 and the one at offset 5 fails the response.
        response.set_content_provider(body.size(), "application/octet-stream",
                                      [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                          if (offset == 0) {
                                              sink.write(body.data(), body.size() / 2);
                                              return true;
                                          }
                                          return false;  // drops the connection
                                      });
    });
    listenPort = server->bind_to_any_port("127.0.0.1");
    if (listenPort <= 0) {
        throw std::runtime_error("TruncatingHttpsServer: cannot bind to 127.0.0.1");
    }
    listenThread = std::thread([this] { server->listen_after_bind(); });
    server->wait_until_ready();
}

TruncatingHttpsServer::~TruncatingHttpsServer() {
    // Ends listen_after_bind(); without it the join would not return.
    server->stop();
    if (listenThread.joinable()) {
        listenThread.join();
    }
}

}  // namespace testsupport
