/*
 * Feeds argument lists and a made-up environment to the command line parser and compares the
 * action, settings or error text that comes back. The fixture supplies the three inputs:
 * arguments, a map standing in for the process environment, and fixed built-in defaults, so the
 * results do not depend on the machine's own variables. It also writes one good CA file and two
 * unusable ones to a temporary directory, because the parser looks inside a bundle. Accepted
 * values, help and version, and refusals are tested in turn.
 */
#include "platform/RunSettings.h"

#include "support/TempDir.h"
#include "support/TestCertificates.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace {

using platform::CommandLine;
using platform::RunSettings;

// Stands for the values built into the program. The host and port differ from those the cases pass
// in, so a setting that wrongly fell back to its default shows up in the comparison.
RunSettings defaults() {
    RunSettings settings;
    settings.apiBaseUrl = "https://built.example:8443";
    settings.webSocketUrl = "wss://built.example:8443/api/v1/public/websocket";
    settings.portalHost = "built.example:8443";
    return settings;
}

// Members are initialised in the order they are declared, so the directory has to stay ahead of
// the three paths built from it. The paths are all set by the time SetUp() writes the files.
class RunSettingsTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string ca = (dir.path() / "ca.pem").string();
    void SetUp() override {
        std::filesystem::copy_file(testsupport::TestCertificates::shared().caCertPath(), ca);
        // Has the BEGIN and END lines but no valid base64 between them, so a check that looked
        // just for the header would accept it. The temporary stream closes at the end of the
        // statement, which puts the text on disk before a test parses the path.
        std::ofstream(notPem) << "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
        std::ofstream(der, std::ios::binary) << std::string("\x30\x82\x01\x0a\x02\x82\x01\x01", 8);
    }
    std::string notPem = (dir.path() / "broken.pem").string();
    std::string der = (dir.path() / "ca.der").string();

    // Both parameters are taken by value, so a test can pass literals. The lookup returns an empty
    // string for a name missing from the map, which is how an unset variable reaches the parser.
    CommandLine parse(std::vector<std::string> arguments,
                      std::map<std::string, std::string> environment = {}) {
        return platform::parseCommandLine(
            arguments,
            [&](const char* name) {
                const auto found = environment.find(name);
                return found == environment.end() ? std::string() : found->second;
            },
            defaults());
    }
};

TEST_F(RunSettingsTest, CommandLineOverEnvironmentOverBuild) {
    struct Case {
        std::vector<std::string> arguments;
        std::map<std::string, std::string> environment;
        RunSettings expected;
    };
    const Case cases[] = {
        {{}, {}, defaults()},
        {{"--api-url", "https://api.example"},
         {},
         {"https://api.example", "wss://api.example/api/v1/public/websocket", "api.example", ""}},
        {{"--api-url=https://api.example:9443/"},
         {},
         {"https://api.example:9443", "wss://api.example:9443/api/v1/public/websocket", "api.example:9443",
          ""}},
        {{},
         {{"ORBALUNE_API_BASE_URL", "https://env.example"}, {"ORBALUNE_PORTAL_HOST", "portal.example"}},
         {"https://env.example", "wss://env.example/api/v1/public/websocket", "portal.example", ""}},
        {{"--api-url", "https://cli.example"},
         {{"ORBALUNE_API_BASE_URL", "https://env.example"}, {"ORBALUNE_WEBSOCKET_URL", "wss://ws.example/c"}},
         {"https://cli.example", "wss://ws.example/c", "cli.example", ""}},
        {{"--portal-host", "p.example:444", "--websocket-url", "wss://w.example/x"},
         {{"ORBALUNE_PORTAL_HOST", "env-portal.example"}},
         {"https://built.example:8443", "wss://w.example/x", "p.example:444", ""}},
    };
    for (const Case& c : cases) {
        const CommandLine line = parse(c.arguments, c.environment);
        // Fatal, since settings mean nothing for a refused line; the parser's error is printed to
        // say why.
        ASSERT_EQ(line.action, CommandLine::Action::Run) << line.error;
        EXPECT_EQ(line.settings.apiBaseUrl, c.expected.apiBaseUrl);
        EXPECT_EQ(line.settings.webSocketUrl, c.expected.webSocketUrl);
        EXPECT_EQ(line.settings.portalHost, c.expected.portalHost);
        EXPECT_EQ(line.settings.caBundle, c.expected.caBundle);
    }
    // Tested apart from the table because the path has to name a readable file with a certificate
    // in it, and it is known just at run time.
    EXPECT_EQ(parse({"--ca-bundle", ca}).settings.caBundle, ca);
    EXPECT_EQ(parse({}, {{"ORBALUNE_CA_BUNDLE", ca}}).settings.caBundle, ca);
}

// Help wins over the other options: a bad API URL after -h is not reported, and --help beats a
// --version that came before it.
TEST_F(RunSettingsTest, HelpAndVersion) {
    EXPECT_EQ(parse({"--help"}).action, CommandLine::Action::Help);
    EXPECT_EQ(parse({"-h", "--api-url", "junk"}).action, CommandLine::Action::Help);
    EXPECT_EQ(parse({"--version"}).action, CommandLine::Action::Version);
    EXPECT_EQ(parse({"--version", "--help"}).action, CommandLine::Action::Help);
}

TEST_F(RunSettingsTest, RefusesWithOneClearLine) {
    struct Case {
        std::vector<std::string> arguments;
        std::map<std::string, std::string> environment;
        std::string error;
    };
    // The message starts with the source of the bad value, the option or the variable, so the user
    // knows which one to correct. Port 99999 is refused because a port cannot exceed 65535. A
    // query or a fragment counts as a path here, even with no path before it.
    const Case cases[] = {
        {{"--frobnicate"}, {}, "unknown option '--frobnicate'"},
        {{"extra"}, {}, "unknown option 'extra'"},
        {{"--api-url"}, {}, "--api-url needs a value"},
        {{"--api-url", "localhost:8443"}, {}, "--api-url: not an https:// URL: 'localhost:8443'"},
        {{"--api-url", "http://plain.example"}, {}, "--api-url: not an https:// URL: 'http://plain.example'"},
        {{"--api-url", "https://host:99999"}, {}, "--api-url: not an https:// URL: 'https://host:99999'"},
        {{}, {{"ORBALUNE_API_BASE_URL", "ftp://x"}}, "ORBALUNE_API_BASE_URL: not an https:// URL: 'ftp://x'"},
        // Requests always go to /api/v1/... on the host: a path would be lost.
        {{"--api-url", "https://h.example/api/v1"},
         {},
         "--api-url: a scheme and host only, without a path: 'https://h.example/api/v1'"},
        {{"--api-url", "https://h.example:9443/?x=1"},
         {},
         "--api-url: a scheme and host only, without a path: 'https://h.example:9443/?x=1'"},
        {{},
         {{"ORBALUNE_API_BASE_URL", "https://h.example#top"}},
         "ORBALUNE_API_BASE_URL: a scheme and host only, without a path: 'https://h.example#top'"},
        {{"--websocket-url", "https://w.example/x"},
         {},
         "--websocket-url: not a wss:// URL: 'https://w.example/x'"},
        {{"--portal-host", "https://p.example"},
         {},
         "--portal-host: not a host or host:port: 'https://p.example'"},
        {{"--portal-host", "p.example/path"}, {}, "--portal-host: not a host or host:port: 'p.example/path'"},
        {{"--ca-bundle", "/nonexistent/ca.pem"}, {}, "--ca-bundle: cannot read '/nonexistent/ca.pem'"},
        {{},
         {{"ORBALUNE_CA_BUNDLE", "/nonexistent/ca.pem"}},
         "ORBALUNE_CA_BUNDLE: cannot read '/nonexistent/ca.pem'"},
        // A bundle the TLS layer would find nothing in is refused at start,
        // not at the first request.
        {{"--ca-bundle", der}, {}, "--ca-bundle: no PEM certificate in '" + der + "'"},
        {{"--ca-bundle", notPem}, {}, "--ca-bundle: no PEM certificate in '" + notPem + "'"},
        {{}, {{"ORBALUNE_CA_BUNDLE", der}}, "ORBALUNE_CA_BUNDLE: no PEM certificate in '" + der + "'"},
    };
    for (const Case& c : cases) {
        const CommandLine line = parse(c.arguments, c.environment);
        EXPECT_EQ(line.action, CommandLine::Action::Refuse);
        EXPECT_EQ(line.error, c.error);
    }
}

}  // namespace
