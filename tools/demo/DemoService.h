// The demo service: one HTTPS port carrying the REST API, the sign-in
// channel (WebSocket, subprotocol "quorvex"), the generated images and build
// files, and the web portal's pages. Owned by main; run() blocks on the
// calling thread, stop() may be called from any thread. Requests run on
// cpp-httplib's worker threads; every shared member has its own lock.
#pragma once

#include "Accounts.h"
#include "AnswerCache.h"
#include "Catalogue.h"
#include "Certificates.h"
#include "ChannelLimits.h"
#include "ConnectionGuard.h"
#include "DemoOptions.h"
#include "Faults.h"
#include "Jwt.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace demo {

class DemoService {
public:
    DemoService(const DemoOptions& options, const CertificatePaths& certificates,
                const std::string& signingKey, const std::string& controlToken, Catalogue catalogue);
    ~DemoService();

    // Binds, prints the address and serves until stop(). False when the
    // server cannot start (the reason is logged).
    bool run();
    void stop();

private:
    // One open channel; the portal posts messages to it, its own thread sends them.
    struct ChannelSession {
        std::string connId;
        std::mutex outboxMutex;  // guards outbox
        std::deque<std::string> outbox;
        std::atomic<bool> dropRequested{false};
    };
    // A step of a portal form, named by a random ticket.
    struct Ticket {
        std::string kind;  // "code" (channel sign-in second step) or "finish" (gate)
        std::string uid;
        std::string connId;
        std::chrono::steady_clock::time_point expires;
    };

    void installRoutes();
    void installChannel();
    void installPortal();
    void installControl();
    httplib::Server::HandlerResponse applyFaults(const httplib::Request& req, httplib::Response& res);
    httplib::Server::HandlerResponse applyFaultRules(const httplib::Request& req, httplib::Response& res);
    void applyCut(const httplib::Request& req, httplib::Response& res);
    void logRequest(const httplib::Request& req, const httplib::Response& res);
    // --control, a loopback peer and the control token in its header.
    bool controlAllowed(const httplib::Request& req) const;

    std::string baseUrl(const httplib::Request& req) const;
    bool waitOrStop(int milliseconds);  // false when stopping
    // A stall fault: sends nothing more until the client goes, the service
    // stops or a minute passed.
    void stallUntilGone(httplib::DataSink& sink);
    void runChannel(const httplib::Request& req, httplib::ws::WebSocket& ws);
    bool postToChannel(const std::string& connId, const nlohmann::json& message);
    std::string completeChannelSignIn(const httplib::Request& req, const std::string& connId,
                                      const std::string& uid);
    std::shared_ptr<const std::string> imageBytes(const ImageSpec& spec);
    // A catalogue answer from the kept ones (built and kept when missing),
    // or 304 when the request's If-None-Match names it. build returns
    // std::nullopt for a 404 with notFound.
    void sendCatalogue(const httplib::Request& req, httplib::Response& res, const std::string& key,
                       const std::function<std::optional<nlohmann::json>()>& build, const char* notFound);
    std::string newTicket(Ticket ticket);
    std::optional<Ticket> takeTicket(const std::string& id, const std::string& kind);

    // Configuration, fixed after construction.
    const DemoOptions options;
    const CertificatePaths certificates;
    const std::string controlToken;
    Jwt jwt;
    Catalogue catalogue;
    AnswerCache answers;  // the catalogue's answers; forgotten when it changes
    Accounts accounts;
    Faults faults;
    // Declared before the server: registered connections outlive it by nothing.
    ConnectionGuard guard;
    std::unique_ptr<httplib::SSLServer> server;

    std::mutex stopMutex;  // guards stopping, with stopCondition
    std::condition_variable stopCondition;
    std::atomic<bool> stopping{false};

    ChannelLimits channelLimits;
    std::mutex channelsMutex;  // guards channels
    std::map<std::string, std::shared_ptr<ChannelSession>> channels;

    std::mutex ticketsMutex;  // guards tickets
    std::map<std::string, Ticket> tickets;

    std::mutex imagesMutex;  // guards images
    std::map<std::string, std::shared_ptr<const std::string>> images;
};

}  // namespace demo
