#include "ui/GameChangelogPage.h"

#include "network/HttpWorker.h"
#include "ui/GameChangelogDetailPage.h"
#include "ui/PageResponse.h"
#include "ui/Router.h"

#include <imgui.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

namespace {

constexpr ImGuiWindowFlags pageWindowFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                             ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse;
constexpr float headerHeight = 60.0f;
// Descriptions longer than this many bytes are cut to cutBytes plus "...".
constexpr std::size_t descriptionLimit = 150;
constexpr std::size_t descriptionCut = 147;
const ImVec4 errorColour(1.0f, 0.0f, 0.0f, 1.0f);

}  // namespace

GameChangelogPage::GameChangelogPage(std::shared_ptr<network::HttpClient> httpClient,
                                     std::shared_ptr<network::HttpWorker> httpWorker,
                                     std::shared_ptr<Router> router, std::string username, std::string gameId,
                                     std::shared_ptr<network::DownloadManager> downloads)
    : httpClient(std::move(httpClient)),
      httpWorker(std::move(httpWorker)),
      router(std::move(router)),
      username(std::move(username)),
      gameId(std::move(gameId)),
      downloads(std::move(downloads)),
      state(std::make_shared<State>()) {}

void GameChangelogPage::onEnter() {
    std::lock_guard<std::mutex> lock(state->stateMutex);
    state->entries.clear();
    state->loading = false;
    state->errorMessage.clear();
    state->needsFetch = true;
}

void GameChangelogPage::update(float /*deltaTime*/) {
    bool fetch = false;
    {
        std::lock_guard<std::mutex> lock(state->stateMutex);
        fetch = state->needsFetch && !state->loading;
    }
    if (fetch) {
        fetchChangelog();
    }
}

std::string GameChangelogPage::getTitle() { return "Changelog"; }

void GameChangelogPage::sortNewestFirst(std::vector<api::ChangelogEntry>& entries) {
    std::sort(entries.begin(), entries.end(), [](const api::ChangelogEntry& a, const api::ChangelogEntry& b) {
        if (a.createdAt && b.createdAt) {
            return *a.createdAt > *b.createdAt;
        }
        return a.createdAt.has_value() && !b.createdAt.has_value();
    });
}

void GameChangelogPage::fetchChangelog() {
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
    request.path = "/api/v1/public/games/" + username + "/" + gameId + "/changelog";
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
            response, response.data.is_array(),
            [&](const nlohmann::json& data) {
                shared->entries = data.get<std::vector<api::ChangelogEntry>>();
                sortNewestFirst(shared->entries);
            },
            "Failed to fetch changelogs");
    };
    const std::string refused = enqueuePageRequest(*httpWorker, request);
    if (!refused.empty()) {
        std::lock_guard<std::mutex> lock(state->stateMutex);
        state->errorMessage = refused;
        state->loading = false;
    }
}

void GameChangelogPage::render() {
    int width = 1280;
    int height = 800;
    if (router) {
        router->getWindowSize(&width, &height);
    }
    ImGui::SetNextWindowPos(ImVec2(0.0f, headerHeight));
    ImGui::SetNextWindowSize(ImVec2(static_cast<float>(width), static_cast<float>(height) - headerHeight));
    if (!ImGui::Begin("Game Changelog", nullptr, pageWindowFlags)) {
        ImGui::End();
        return;
    }
    if (ImGui::Button("<- Back") && router) {
        router->pop();  // the router keeps this page alive until render returns
    }
    ImGui::SameLine();
    // The entry to open is pushed after the lock is released: the router takes
    // its own lock before it calls onEnter, which takes a page's lock.
    std::optional<api::ChangelogEntry> toOpen;
    try {
        std::lock_guard<std::mutex> lock(state->stateMutex);
        if (state->loading) {
            ImGui::Text("Loading changelog entries...");
        } else if (!state->errorMessage.empty()) {
            ImGui::TextColored(errorColour, "Error: %s", state->errorMessage.c_str());
            if (ImGui::Button("Retry")) {
                state->needsFetch = true;
            }
        } else if (state->entries.empty()) {
            ImGui::Text("No changelog entries found.");
        } else {
            ImGui::Text("Changelog Entries:");
            ImGui::Spacing();
            for (const api::ChangelogEntry& entry : state->entries) {
                ImGui::PushID(entry.uid.c_str());
                try {
                    if (ImGui::Selectable(entry.title.c_str())) {
                        toOpen = entry;
                    }
                    if (entry.description && !entry.description->empty()) {
                        std::string text = *entry.description;
                        if (text.size() > descriptionLimit) {
                            text = text.substr(0, descriptionCut) + "...";
                        }
                        ImGui::TextDisabled("%s", text.c_str());
                    }
                    if (entry.createdAt) {
                        ImGui::TextDisabled("Created: %s", entry.createdAt->c_str());
                    }
                    if (entry.demoUrl && !entry.demoUrl->empty()) {
                        ImGui::TextDisabled("Demo available");
                    }
                    ImGui::Separator();
                } catch (...) {
                    // One bad entry does not hide the others.
                }
                ImGui::PopID();
            }
        }
    } catch (const std::exception&) {
        ImGui::Text("Error rendering page content");
    } catch (...) {
        ImGui::Text("Unknown error rendering page");
    }
    if (toOpen) {
        openEntry(*toOpen);
    }
    ImGui::End();
}

void GameChangelogPage::openEntry(const api::ChangelogEntry& entry) {
    if (!router) {
        return;
    }
    try {
        router->push(std::make_unique<GameChangelogDetailPage>(httpClient, httpWorker, router, username,
                                                               gameId, entry.uid, downloads));
    } catch (...) {
        // Opening a page never breaks this one.
    }
}
