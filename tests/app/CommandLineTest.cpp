// The program's command line, run as a child process without any display:
// help, version and refused settings never open a window.
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>

using namespace std::chrono_literals;

// Configurations that build no client (the thread sanitizer's) have nothing
// to run here.
#ifdef ORBALUNE_HAS_CLIENT

namespace {

struct ClientRun {
    int status;
    std::string output;
};

ClientRun runClient(const std::vector<std::string>& arguments, ChildProcess::Environment environment = {}) {
    TempDir dir;
    environment["DISPLAY"] = std::nullopt;
    environment["WAYLAND_DISPLAY"] = std::nullopt;
    environment["XDG_DATA_HOME"] = dir.path().string();
    environment["ASAN_OPTIONS"] = "detect_leaks=0";
    ChildProcess client(testsupport::clientBinary(), arguments, environment,
                        (dir.path() / "client.log").string());
    const int status = client.wait(20s);
    return {status, client.log()};
}

TEST(CommandLineTest, HelpAndVersionExitWithoutAWindow) {
    const ClientRun help = runClient({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.output.find("Usage: orbalune [OPTION]..."), std::string::npos) << help.output;
    EXPECT_NE(help.output.find("--api-url URL"), std::string::npos);
    EXPECT_NE(help.output.find("ORBALUNE_CA_BUNDLE"), std::string::npos);

    const ClientRun version = runClient({"--version"});
    EXPECT_EQ(version.status, 0);
    for (const char* name : {"orbalune ", "SDL 3.", "SDL_image 3.", "Dear ImGui 1.92", "cpp-httplib 0.",
                             "libwebsockets ", "OpenSSL 3."}) {
        EXPECT_NE(version.output.find(name), std::string::npos) << name << "\n" << version.output;
    }
    // Versions end in a digit or a word, not in a separator a library left
    // behind ("libwebsockets 4.1.6-").
    std::istringstream lines(version.output);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(!line.empty() && std::isalnum(static_cast<unsigned char>(line.back())))
            << "'" << line << "'";
    }
    // Nothing of the application started.
    EXPECT_EQ(version.output.find("SDL_AppInit"), std::string::npos) << version.output;
}

TEST(CommandLineTest, RefusedSettingsExitWithStatusTwo) {
    struct Case {
        std::vector<std::string> arguments;
        ChildProcess::Environment environment;
        const char* line;
    };
    const Case cases[] = {
        {{"--bogus"}, {}, "orbalune: unknown option '--bogus'"},
        {{"--api-url", "not a url"}, {}, "orbalune: --api-url: not an https:// URL: 'not a url'"},
        {{},
         {{"ORBALUNE_API_BASE_URL", "https://host:0"}},
         "orbalune: ORBALUNE_API_BASE_URL: not an https:// URL"},
        {{"--ca-bundle", "/nonexistent.pem"}, {}, "orbalune: --ca-bundle: cannot read '/nonexistent.pem'"},
        // Readable, but no certificate for the TLS layer to trust.
        {{"--ca-bundle", "/etc/passwd"}, {}, "orbalune: --ca-bundle: no PEM certificate in '/etc/passwd'"},
        {{"--api-url", "https://host.example/api/v1"},
         {},
         "orbalune: --api-url: a scheme and host only, without a path: 'https://host.example/api/v1'"},
    };
    for (const Case& c : cases) {
        const ClientRun run = runClient(c.arguments, c.environment);
        EXPECT_EQ(run.status, 2) << run.output;
        EXPECT_NE(run.output.find(c.line), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("Try 'orbalune --help'"), std::string::npos);
        EXPECT_EQ(run.output.find("SDL_AppInit"), std::string::npos) << run.output;
    }
}

}  // namespace

#endif  // ORBALUNE_HAS_CLIENT
