// What the page tests share: a loopback HTTPS server with scripted answers, a
// real HttpClient and HttpWorker against it, a router driven by the UI
// harness, and helpers to wait for the worker and to read the requests.
#pragma once

#include "network/HttpClient.h"
#include "network/HttpWorker.h"
#include "network/WorkerPaths.h"
#include "support/TestHttpsServer.h"
#include "support/UiHarness.h"
#include "ui/Router.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

class PageTest : public testing::Test {
protected:
    PageTest() {
        client = std::make_shared<network::HttpClient>(server.baseUrl());
        network::HttpClient::TestOptions options;
        options.caBundle = testsupport::TestHttpsServer::caBundle();
        options.connectionTimeout = std::chrono::milliseconds(5000);
        options.readTimeout = std::chrono::milliseconds(5000);
        client->setTestOptions(options);
        worker = std::make_shared<network::HttpWorker>(client);
        worker->start();
        router = std::make_shared<Router>();
        ui.driveRouter(*router);
    }

    ~PageTest() override {
        server.release();
        router->clear();
        worker.reset();
    }

    // Returns once every callback queued on the worker so far has run: the
    // worker works in order, so a marker request's callback runs last.
    bool drainWorker() {
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> finished = done->get_future();
        network::HttpRequest marker;
        marker.path = network::settingsPath();  // answered without a request
        marker.callback = [done](const api::ApiEnvelope<nlohmann::json>&) { done->set_value(); };
        worker->enqueueRequest(marker);
        return finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    }

    // Runs frames (pages send their requests from update) until the server
    // has received `count` requests.
    bool frameUntilRequests(std::size_t count) {
        return ui.frameUntil([this, count] { return server.requestCount() >= count; });
    }

    // Targets (path and query) of the requests the server got for a path.
    std::vector<std::string> targetsFor(const std::string& path) const {
        std::vector<std::string> targets;
        for (const auto& request : server.requests()) {
            if (request.path == path) {
                targets.push_back(request.target);
            }
        }
        return targets;
    }

    static testsupport::ScriptedResponse held(testsupport::ScriptedResponse response) {
        response.hold = true;
        return response;
    }

    static testsupport::ScriptedResponse failure(int status, const std::string& body) {
        testsupport::ScriptedResponse response;
        response.status = status;
        response.body = body;
        return response;
    }

    testsupport::TestHttpsServer server;
    std::shared_ptr<network::HttpClient> client;
    std::shared_ptr<network::HttpWorker> worker;
    std::shared_ptr<Router> router;
    UiHarness ui;
};
