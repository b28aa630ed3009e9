// A large build file end to end (fixture: ClientE2eFixture.h): the service
// holds the transfer part-way, the window is closed while it runs, and the
// next run resumes it from the downloads panel with a range request; the
// saved file is the service's, byte for byte.
#include "ClientE2eFixture.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

using namespace std::chrono_literals;
using namespace e2e;

namespace {

// The Resume of the panel's first row; the Download of the build's second
// file on the changelog entry page.
constexpr Control firstRowResume{"Resume0"};
constexpr Control secondFileDownload{"Download1"};

const std::string fileRoute = "/files/game-1000/b101/starfall-odyssey-1.0.0.zip";
const std::string fileName = "starfall-odyssey-1.0.0.zip";
constexpr std::int64_t fileSize = std::int64_t{50} << 20;
// Where the service holds the first answer.
constexpr std::int64_t heldAt = std::int64_t{20} << 20;

std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Polls until `done` holds; false after `timeout`.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// The temporary files in `folder` (names ending in ".part").
std::vector<std::filesystem::path> partFiles(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> parts;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.path().extension() == ".part") {
            parts.push_back(entry.path());
        }
    }
    return parts;
}

std::int64_t sizeOf(const std::filesystem::path& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    return error ? -1 : static_cast<std::int64_t>(size);
}

}  // namespace

class DownloadResumeE2eTest : public ClientE2eTest {
protected:
    void SetUp() override {
        ClientE2eTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        // The built-in catalogue with the first game's zip at 50 MB.
        ChildProcess dump(demoBinary(), {"--dump-data"}, {}, (work.path() / "catalogue.json").string());
        ASSERT_EQ(dump.wait(30s), 0) << dump.log();
        nlohmann::json catalogue = nlohmann::json::parse(dump.log());
        bool found = false;
        for (auto& entry : catalogue["entries"]) {
            for (auto& build : entry["builds"]) {
                for (auto& file : build["files"]) {
                    if (file.value("name", "") == fileName) {
                        file["size"] = fileSize;
                        found = true;
                    }
                }
            }
        }
        ASSERT_TRUE(found);
        catalogueFile = work.path() / "catalogue-50mb.json";
        std::ofstream(catalogueFile) << catalogue.dump();

        // SDL's Downloads folder, from the user's folder list.
        downloads = work.path() / "Downloads";
        const auto configHome = work.path() / "config";
        std::filesystem::create_directories(configHome);
        std::ofstream(configHome / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << downloads.string() << "\"\n";
        environment["XDG_CONFIG_HOME"] = configHome.string();
    }

    // The first card's changelog entry page, as a person gets there.
    void openChangelogEntry() {
        const std::string game =
            "HttpClient::makeRequest: GET " + apiBase + "/api/v1/public/user/aurora/games/starfall-odyssey";
        ASSERT_NO_FATAL_FAILURE(clickAndExpect(firstCard, game + "\n"));
        settle();
        clickAt(changelogTab);
        settle();
        ASSERT_NO_FATAL_FAILURE(clickAndExpect(viewAllChangelog, game + "/changelog\n"));
        settle();
        ASSERT_NO_FATAL_FAILURE(clickAndExpect(firstChangelogEntry, game + "/changelog/"));
        ASSERT_TRUE(client->waitForLog("HttpClient::parseResponse: Request successful (URL: " + apiBase +
                                           "/api/v1/public/user/aurora/games/starfall-odyssey/changelog/",
                                       30s));
        settle();
    }

    std::filesystem::path catalogueFile;
    std::filesystem::path downloads;
    ChildProcess::Environment environment;
};

TEST_F(DownloadResumeE2eTest, ClosedMidWayAndResumedAfterARestart) {
    startDemo(
        {"--data", catalogueFile.string(), "--fault", fileRoute + "=1*stall:" + std::to_string(heldAt)});
    startClient(environment);
    ASSERT_TRUE(client->waitForLog(
        "AppIntegration::initializeDownloadManager: Downloads folder: " + downloads.string() + "/\n", 30s))
        << client->log();
    ASSERT_TRUE(client->waitForLog("HttpClient::parseResponse: Request successful", 30s));
    ASSERT_NO_FATAL_FAILURE(openChangelogEntry());
    desktop->screenshot("01-changelog-entry");

    // The service sends 20 MB of the 50 and holds the rest: the transfer
    // runs, its bytes wait in a temporary file.
    std::size_t demoMark = demo->logSize();
    clickAt(secondFileDownload);
    ASSERT_TRUE(demo->waitForLog("GET " + fileRoute + " 200", 30s, demoMark)) << "no download started";
    std::filesystem::path part;
    ASSERT_TRUE(waitFor(
        [&] {
            const auto parts = partFiles(downloads);
            part = parts.size() == 1 ? parts[0] : std::filesystem::path();
            return !part.empty() && sizeOf(part) == heldAt;
        },
        60s))
        << "the temporary file did not reach " << heldAt << " bytes";
    // The panel, opened from the header, shows the row running and then,
    // with no bytes coming, stalled rather than at its last speed; the
    // header's entry closes it again.
    std::size_t clientMark = client->logSize();
    clickAt(downloadsButton);
    ASSERT_TRUE(client->waitForLog("DownloadsPanel: Opened", 30s, clientMark));
    ASSERT_TRUE(client->waitForLog(" StatusStalled0 ", 30s, clientMark)) << client->log();
    EXPECT_TRUE(lastBoxOf(client->log(), "Pause0").has_value());
    settle();
    desktop->screenshot("02-stalled-held-by-the-service");
    clientMark = client->logSize();
    clickAt(downloadsButton);
    ASSERT_TRUE(client->waitForLog("DownloadsPanel: Closed", 30s, clientMark));
    settle();
    desktop->screenshot("02b-panel-closed");

    // Closing the window stops the transfer as a pause does and keeps it.
    ASSERT_TRUE(desktop->closeWindow());
    ASSERT_EQ(client->wait(20s), 0) << client->log();
    EXPECT_TRUE(inOrder(client->log(), {"SDL_AppQuit: Shutting down application",
                                        "SDL_AppQuit: Application shutdown complete"}));
    EXPECT_EQ(sizeOf(part), heldAt);
    EXPECT_FALSE(std::filesystem::exists(downloads / fileName));
    const auto state =
        nlohmann::json::parse(readAll(dataHome / "quorvex" / "orbalune" / "downloads.json"), nullptr, false);
    ASSERT_TRUE(state.is_object()) << readAll(dataHome / "quorvex" / "orbalune" / "downloads.json");
    ASSERT_EQ(state["downloads"].size(), 1u) << state.dump(1);
    EXPECT_EQ(state["downloads"][0]["state"], "paused") << state.dump(1);
    EXPECT_EQ(state["downloads"][0]["temporary"], part.filename().string()) << state.dump(1);

    // The next run lists it as paused; Resume asks for the rest only.
    startClient(environment);
    ASSERT_TRUE(client->waitForLog("HttpClient::parseResponse: Request successful", 30s));
    clickAt(downloadsButton);
    settle();
    desktop->screenshot("03-paused-after-the-restart");
    demoMark = demo->logSize();
    clientMark = client->logSize();
    clickAt(firstRowResume);
    ASSERT_TRUE(demo->waitForLog("GET " + fileRoute + " 206", 30s, demoMark)) << "no range request";
    ASSERT_TRUE(client->waitForLog("DownloadManager::run: Saved " + (downloads / fileName).string(), 60s,
                                   clientMark));
    // The finished row says so, with its folder one click away.
    ASSERT_TRUE(client->waitForLog(" StatusSaved0 ", 30s, clientMark)) << client->log();
    EXPECT_TRUE(lastBoxOf(client->log(), "Openfolder0").has_value());
    settle();
    desktop->screenshot("04-saved");

    EXPECT_TRUE(partFiles(downloads).empty());
    const std::string saved = readAll(downloads / fileName);
    ASSERT_EQ(static_cast<std::int64_t>(saved.size()), fileSize);
    httplib::SSLClient service("localhost", demoPort);
    service.set_ca_cert_path(caFile());
    service.enable_server_certificate_verification(true);
    const auto served = service.Get(fileRoute);
    ASSERT_TRUE(served);
    ASSERT_EQ(served->status, 200);
    ASSERT_EQ(served->body.size(), saved.size());
    const auto mismatch = std::mismatch(saved.begin(), saved.end(), served->body.begin());
    EXPECT_TRUE(mismatch.first == saved.end())
        << "the saved file differs from the served one at byte " << (mismatch.first - saved.begin());

    // The file's row says it is there; a second download keeps it and is
    // numbered before the extension, not inside the version.
    const std::size_t closeMark = client->logSize();
    ASSERT_TRUE(desktop->key("Escape"));
    ASSERT_TRUE(client->waitForLog("DownloadsPanel: Closed", 30s, closeMark));
    settle();
    ASSERT_NO_FATAL_FAILURE(openChangelogEntry());
    desktop->screenshot("05-already-downloaded");
    const std::string secondCopy = "starfall-odyssey-1.0.0 (2).zip";
    clickAt(secondFileDownload);
    ASSERT_TRUE(client->waitForLog("DownloadManager::run: Saved " + (downloads / secondCopy).string(), 60s,
                                   clientMark))
        << client->log();
    EXPECT_EQ(sizeOf(downloads / fileName), fileSize);
    EXPECT_EQ(sizeOf(downloads / secondCopy), fileSize);
    expectLogFreeOfSecrets({});
}
