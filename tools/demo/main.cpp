// orbalune-demo: the local demo service. Parses the command line, prepares
// the state folder (CA, server certificate, signing key), serves until
// SIGINT or SIGTERM, and shuts down cleanly.
#include "Catalogue.h"
#include "Certificates.h"
#include "DemoOptions.h"
#include "DemoService.h"
#include "Log.h"

#include <pthread.h>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>

int main(int argc, char** argv) {
    demo::DemoOptions options;
    try {
        options = demo::parseOptions(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orbalune-demo: %s\n", e.what());
        return 2;
    }
    if (options.help) {
        std::fputs(demo::helpText().c_str(), stdout);
        return 0;
    }
    demo::setLogLevel(static_cast<demo::LogLevel>(options.verbosity));

    try {
        demo::Catalogue catalogue = demo::Catalogue::seeded();
        if (options.dumpData) {
            std::cout << catalogue.toJson().dump(2) << "\n";
            return 0;
        }
        if (!options.dataFile.empty()) {
            std::ifstream in(options.dataFile);
            if (!in) throw std::runtime_error("cannot read " + options.dataFile);
            catalogue = demo::Catalogue::fromJson(nlohmann::json::parse(in));
        }

        // Signals are taken by one thread with sigwait; every other thread,
        // the server's included, has them blocked.
        // A shell starts background jobs with SIGINT ignored, and an ignored
        // signal never reaches sigwait: take both back to their defaults.
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &signals, nullptr);
        std::signal(SIGPIPE, SIG_IGN);

        const demo::CertificatePaths certificates = demo::ensureCertificates(options.stateDir);
        const std::string signingKey = demo::ensureSigningKey(options.stateDir);
        const std::string controlToken = demo::ensureControlToken(options.stateDir);
        demo::logNotice("CA certificate: %s (clients trust this file)", certificates.caCertificate.c_str());
        if (options.control) {
            demo::logNotice("Control token: %s (send it in the X-Demo-Control header)",
                            demo::controlTokenPath(options.stateDir).c_str());
        }
        demo::logNotice("Catalogue: %zu entries", catalogue.entryCount());

        demo::DemoService service(options, certificates, signingKey, controlToken, std::move(catalogue));
        std::atomic<bool> serverEnded{false};
        std::thread signalThread([&] {
            int received = 0;
            sigwait(&signals, &received);
            if (!serverEnded) demo::logNotice("Shutting down");
            service.stop();
        });
        const bool ok = service.run();
        // Wakes the signal thread when the server ended on its own.
        serverEnded = true;
        pthread_kill(signalThread.native_handle(), SIGTERM);
        signalThread.join();
        demo::logNotice("Stopped");
        return ok ? 0 : 1;
    } catch (const std::exception& e) {
        demo::logError("%s", e.what());
        return 1;
    }
}
