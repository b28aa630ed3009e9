#include "ui/GameChangelogDetailPage.h"

#include "platform/Platform.h"
#include "network/DownloadManager.h"
#include "network/HttpWorker.h"
#include "ui/PageResponse.h"
#include "ui/Router.h"

#include <imgui.h>
#include <nlohmann/json.hpp>

#include <exception>
#include <utility>
#include <vector>

namespace {

constexpr ImGuiWindowFlags pageWindowFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                             ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse;
constexpr float headerHeight = 60.0f;
constexpr double bytesPerMegabyte = 1048576.0;
constexpr float progressBarWidth = 220.0f;
const ImVec4 errorColour(1.0f, 0.0f, 0.0f, 1.0f);

struct ItemGroup {
    const char* type;
    const char* heading;
    ImVec4 colour;
};

const ItemGroup itemGroups[] = {
    {"added", "Added:", ImVec4(0.0f, 1.0f, 0.0f, 1.0f)},
    {"changed", "Changed:", ImVec4(0.0f, 0.5f, 1.0f, 1.0f)},
    {"fixed", "Fixed:", ImVec4(1.0f, 1.0f, 0.0f, 1.0f)},
    {"removed", "Removed:", ImVec4(1.0f, 0.0f, 0.0f, 1.0f)},
};

}  // namespace

GameChangelogDetailPage::GameChangelogDetailPage(std::shared_ptr<network::HttpClient> httpClient,
                                                 std::shared_ptr<network::HttpWorker> httpWorker,
                                                 std::shared_ptr<Router> router, std::string username,
                                                 std::string gameId, std::string changelogId,
                                                 std::shared_ptr<network::DownloadManager> downloads)
    : httpClient(std::move(httpClient)),
      httpWorker(std::move(httpWorker)),
      router(std::move(router)),
      username(std::move(username)),
      gameId(std::move(gameId)),
      changelogId(std::move(changelogId)),
      downloads(std::move(downloads)),
      state(std::make_shared<State>()) {}

// Downloads started here belong to the download manager and go on.
GameChangelogDetailPage::~GameChangelogDetailPage() = default;

void GameChangelogDetailPage::onEnter() {
    std::lock_guard<std::mutex> lock(state->stateMutex);
    state->detail = api::ChangelogDetail{};
    state->loading = false;
    state->errorMessage.clear();
    state->needsFetch = true;
}

void GameChangelogDetailPage::update(float /*deltaTime*/) {
    bool fetch = false;
    {
        std::lock_guard<std::mutex> lock(state->stateMutex);
        fetch = state->needsFetch && !state->loading;
    }
    if (fetch) {
        fetchDetail();
    }
}

std::string GameChangelogDetailPage::getTitle() {
    std::lock_guard<std::mutex> lock(state->stateMutex);
    if (!state->detail.header.title.empty()) {
        return "Changelog: " + state->detail.header.title;
    }
    return "Changelog Detail";
}

void GameChangelogDetailPage::fetchDetail() {
    unsigned serial = 0;
    {
        std::lock_guard<std::mutex> lock(state->stateMutex);
        state->loading = true;
        state->errorMessage.clear();
        state->needsFetch = false;
        serial = ++state->requestSerial;
    }
    if (!httpWorker) {
        std::lock_guard<std::mutex> lock(state->stateMutex);
        state->errorMessage = "HTTP worker not available";
        state->loading = false;
        return;
    }
    network::HttpRequest request;
    request.path = "/api/v1/public/games/" + username + "/" + gameId + "/changelog/" + changelogId;
    std::weak_ptr<State> weakState = state;
    request.callback = [weakState, serial](const api::ApiEnvelope<nlohmann::json>& response) {
        const std::shared_ptr<State> shared = weakState.lock();
        if (!shared) {
            return;  // the page is gone
        }
        std::lock_guard<std::mutex> lock(shared->stateMutex);
        if (serial != shared->requestSerial) {
            return;  // a newer request is on its way
        }
        shared->loading = false;
        shared->errorMessage = readPageResponse(
            response, response.data.is_object(),
            [&](const nlohmann::json& data) { shared->detail = data.get<api::ChangelogDetail>(); },
            "Failed to fetch changelog detail");
    };
    const std::string refused = enqueuePageRequest(*httpWorker, request);
    if (!refused.empty()) {
        std::lock_guard<std::mutex> lock(state->stateMutex);
        state->errorMessage = refused;
        state->loading = false;
    }
}

void GameChangelogDetailPage::render() {
    int width = 1280;
    int height = 800;
    if (router) {
        router->getWindowSize(&width, &height);
    }
    ImGui::SetNextWindowPos(ImVec2(0.0f, headerHeight));
    ImGui::SetNextWindowSize(ImVec2(static_cast<float>(width), static_cast<float>(height) - headerHeight));
    if (!ImGui::Begin("Changelog Detail", nullptr, pageWindowFlags)) {
        ImGui::End();
        return;
    }
    if (ImGui::Button("<- Back") && router) {
        router->pop();  // the router keeps this page alive until render returns
    }
    ImGui::SameLine();
    try {
        std::lock_guard<std::mutex> lock(state->stateMutex);
        if (state->loading) {
            ImGui::Text("Loading changelog detail...");
        } else if (!state->errorMessage.empty()) {
            ImGui::TextColored(errorColour, "Error: %s", state->errorMessage.c_str());
            if (ImGui::Button("Retry")) {
                state->needsFetch = true;
            }
        } else {
            const api::ChangelogEntry& header = state->detail.header;
            ImGui::Text("%s", header.title.c_str());
            ImGui::Separator();
            if (header.description && !header.description->empty()) {
                ImGui::TextWrapped("%s", header.description->c_str());
                ImGui::Spacing();
            }
            if (header.createdAt) {
                ImGui::TextDisabled("Created: %s", header.createdAt->c_str());
                ImGui::Spacing();
            }
            if (header.demoUrl && !header.demoUrl->empty()) {
                ImGui::Text("Demo URL:");
                ImGui::SameLine();
                if (ImGui::Button(header.demoUrl->c_str())) {
                    try {
                        openURL(*header.demoUrl);
                    } catch (...) {
                        // openURL reports its own failures.
                    }
                }
                ImGui::Spacing();
            }
            renderItems();
            ImGui::Separator();
            renderBuildInfo();
            renderBuildFiles();
        }
    } catch (const std::exception&) {
        ImGui::Text("Error rendering page content");
    } catch (...) {
        ImGui::Text("Unknown error rendering page");
    }
    ImGui::End();
}

void GameChangelogDetailPage::renderItems() {
    try {
        const std::vector<api::ChangelogItem>& items = state->detail.items;
        if (items.empty()) {
            ImGui::Text("No changelog items.");
            return;
        }
        for (const ItemGroup& group : itemGroups) {
            bool headed = false;
            for (const api::ChangelogItem& item : items) {
                if (item.type != group.type) {
                    continue;
                }
                if (!headed) {
                    ImGui::TextColored(group.colour, "%s", group.heading);
                    headed = true;
                }
                ImGui::BulletText("%s", item.description.c_str());
            }
            if (headed) {
                ImGui::Spacing();
            }
        }
    } catch (const std::exception&) {
        ImGui::Text("Error rendering changelog items");
    } catch (...) {
        ImGui::Text("Unknown error rendering changelog items");
    }
}

void GameChangelogDetailPage::renderBuildInfo() {
    try {
        const api::Build& build = state->detail.build;
        ImGui::Text("Build Information:");
        if (!build.buildId.empty()) {
            ImGui::Text("  UID: %s", build.buildId.c_str());
        } else {
            ImGui::Text("  ID: %d", build.id);
        }
        ImGui::Text("  Version: %s", build.version.c_str());
        if (build.createdAt) {
            ImGui::Text("  Created: %s", build.createdAt->c_str());
        }
    } catch (const std::exception&) {
        ImGui::Text("Error rendering build info");
    } catch (...) {
        ImGui::Text("Unknown error rendering build info");
    }
}

void GameChangelogDetailPage::renderBuildFiles() {
    try {
        const std::vector<api::GameFile>& files = state->detail.files;
        if (files.empty()) {
            return;
        }
        ImGui::Spacing();
        ImGui::Text("Build Files:");
        for (const api::GameFile& file : files) {
            ImGui::PushID(file.url.c_str());
            try {
                ImGui::Text("%s", file.name ? file.name->c_str() : file.url.c_str());
                if (file.size) {
                    ImGui::SameLine();
                    ImGui::TextDisabled("(%.2f MB)", static_cast<double>(*file.size) / bytesPerMegabyte);
                }
                if (file.type) {
                    ImGui::SameLine();
                    ImGui::TextDisabled("(%s)", file.type->c_str());
                }
                ImGui::SameLine();
                renderDownload(file);
            } catch (...) {
                // One bad row does not hide the others.
            }
            ImGui::PopID();
        }
    } catch (const std::exception&) {
        ImGui::Text("Error rendering build files");
    } catch (...) {
        ImGui::Text("Unknown error rendering build files");
    }
}

void GameChangelogDetailPage::renderDownload(const api::GameFile& file) {
    network::DownloadStatus status;
    const bool known = downloads && downloads->status(file.url, &status);
    if (known && status.state == network::DownloadState::Running) {
        const double received = static_cast<double>(status.received) / bytesPerMegabyte;
        char overlay[64];
        float fraction = 0.0f;
        if (status.total > 0) {
            fraction =
                static_cast<float>(static_cast<double>(status.received) / static_cast<double>(status.total));
            snprintf(overlay, sizeof overlay, "%.2f MB / %.2f MB", received,
                     static_cast<double>(status.total) / bytesPerMegabyte);
        } else {
            snprintf(overlay, sizeof overlay, "%.2f MB", received);
        }
        ImGui::ProgressBar(fraction, ImVec2(progressBarWidth, 0.0f), overlay);
        ImGui::SameLine();
        if (ImGui::Button("Cancel")) {
            downloads->cancel(file.url);
        }
        return;
    }
    if (ImGui::Button("Download") && downloads) {
        downloads->start(file.url, file.url, file.name.value_or(""), file.size);
    }
    if (!known) {
        return;
    }
    if (status.state == network::DownloadState::Done) {
        ImGui::TextDisabled("Saved to %s", status.path.string().c_str());
    } else {
        ImGui::TextColored(errorColour, "%s", status.message.c_str());
    }
}
