#include "ui/GameOverviewPage.h"

#include "cache/ImageCache.h"
#include "network/HttpWorker.h"
#include "ui/GameChangelogPage.h"
#include "ui/PageResponse.h"
#include "ui/Router.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <utility>

namespace {

constexpr ImGuiWindowFlags pageWindowFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                             ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse;
constexpr float headerHeight = 60.0f;
constexpr float primaryImageSize = 400.0f;
constexpr float thumbnailSize = 150.0f;
constexpr float imageColumnWidth = 170.0f;
constexpr float fullImageSize = 600.0f;
// Changelog descriptions longer than this many bytes are cut.
constexpr std::size_t descriptionLimit = 100;
constexpr std::size_t descriptionCut = 97;
const ImVec4 errorColour(1.0f, 0.0f, 0.0f, 1.0f);

bool hasText(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

GameOverviewPage::GameOverviewPage(std::shared_ptr<network::HttpClient> httpClient,
                                   std::shared_ptr<network::HttpWorker> httpWorker,
                                   std::shared_ptr<Router> router,
                                   std::shared_ptr<cache::ImageCache> imageCache, std::string username,
                                   std::string gameId, std::shared_ptr<network::DownloadManager> downloads)
    : httpClient(std::move(httpClient)),
      httpWorker(std::move(httpWorker)),
      router(std::move(router)),
      imageCache(std::move(imageCache)),
      username(std::move(username)),
      gameId(std::move(gameId)),
      downloads(std::move(downloads)),
      state(std::make_shared<State>()) {}

void GameOverviewPage::onEnter() {
    std::lock_guard<std::mutex> lock(state->stateMutex);
    state->overview = api::GameOverview{};
    state->loading = false;
    state->errorMessage.clear();
    state->needsFetch = true;
    state->selectedImageIndex = -1;
}

void GameOverviewPage::update(float /*deltaTime*/) {
    if (imageCache) {
        try {
            imageCache->update();
        } catch (...) {
            // Images are decoration; the page goes on.
        }
    }
    bool fetch = false;
    {
        std::lock_guard<std::mutex> lock(state->stateMutex);
        fetch = state->needsFetch && !state->loading;
    }
    if (fetch) {
        fetchOverview();
    }
}

std::string GameOverviewPage::getTitle() {
    std::lock_guard<std::mutex> lock(state->stateMutex);
    if (!state->overview.asset.name.empty()) {
        return "Game: " + state->overview.asset.name;
    }
    return "Game Overview";
}

std::string GameOverviewPage::primaryImageUrl(const api::GameOverview& overview) {
    if (!overview.images.empty()) {
        return overview.images.front().url;
    }
    if (hasText(overview.asset.coverImage)) {
        return *overview.asset.coverImage;
    }
    if (hasText(overview.asset.thumbnail)) {
        return *overview.asset.thumbnail;
    }
    return "";
}

std::vector<std::string> GameOverviewPage::imageUrls(const api::GameOverview& overview) {
    std::vector<std::string> urls;
    urls.reserve(overview.images.size());
    for (const api::GameImage& image : overview.images) {
        urls.push_back(image.url);
    }
    if (urls.empty() && hasText(overview.asset.coverImage)) {
        urls.push_back(*overview.asset.coverImage);
    }
    if (urls.empty() && hasText(overview.asset.thumbnail)) {
        urls.push_back(*overview.asset.thumbnail);
    }
    return urls;
}

std::string GameOverviewPage::platformLine(const api::Build& build) {
    if (!build.os && !build.arch) {
        return "";
    }
    return "  Platform: " + build.os.value_or("") + "/" + build.arch.value_or("") + " " +
           build.channel.value_or("");
}

void GameOverviewPage::fetchOverview() {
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
    request.path = "/api/v1/public/games/" + username + "/" + gameId + "/overview";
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
            [&](const nlohmann::json& data) { shared->overview = data.get<api::GameOverview>(); },
            "Failed to fetch game overview");
    };
    const std::string refused = enqueuePageRequest(*httpWorker, request);
    if (!refused.empty()) {
        std::lock_guard<std::mutex> lock(state->stateMutex);
        state->errorMessage = refused;
        state->loading = false;
    }
}

ImTextureID GameOverviewPage::textureFor(const std::string& url) {
    if (!imageCache) {
        return 0;
    }
    try {
        return imageCache->getTexture(url);
    } catch (...) {
        return 0;
    }
}

void GameOverviewPage::render() {
    int width = 1280;
    int height = 800;
    if (router) {
        router->getWindowSize(&width, &height);
    }
    ImGui::SetNextWindowPos(ImVec2(0.0f, headerHeight));
    ImGui::SetNextWindowSize(ImVec2(static_cast<float>(width), static_cast<float>(height) - headerHeight));
    if (!ImGui::Begin("Game Overview", nullptr, pageWindowFlags)) {
        ImGui::End();
        return;
    }
    if (ImGui::Button("<- Back") && router) {
        router->pop();  // the router keeps this page alive until render returns
    }
    ImGui::SameLine();
    changelogRequested = false;
    try {
        std::lock_guard<std::mutex> lock(state->stateMutex);
        if (state->loading) {
            ImGui::Text("Loading game overview...");
        } else if (!state->errorMessage.empty()) {
            ImGui::TextColored(errorColour, "Error: %s", state->errorMessage.c_str());
            if (ImGui::Button("Retry")) {
                state->needsFetch = true;
            }
        } else {
            ImGui::Text("%s", state->overview.asset.name.c_str());
            ImGui::Separator();
            if (ImGui::BeginTabBar("GameTabs")) {
                if (ImGui::BeginTabItem("Overview")) {
                    renderOverviewTab();
                    ImGui::EndTabItem();
                }
                if (ImGui::BeginTabItem("Images")) {
                    renderImagesTab();
                    ImGui::EndTabItem();
                }
                if (ImGui::BeginTabItem("Changelog")) {
                    renderChangelogTab();
                    ImGui::EndTabItem();
                }
                ImGui::EndTabBar();
            }
        }
    } catch (const std::exception&) {
        ImGui::Text("Error rendering page content");
    } catch (...) {
        ImGui::Text("Unknown error rendering page");
    }
    // Pushed after the lock is released: the router takes its own lock before
    // it calls onEnter, which takes a page's lock.
    if (changelogRequested) {
        openChangelog();
    }
    ImGui::End();
}

void GameOverviewPage::renderOverviewTab() {
    try {
        const api::GameOverview& overview = state->overview;
        if (hasText(overview.asset.description)) {
            ImGui::Text("Description:");
            ImGui::TextWrapped("%s", overview.asset.description->c_str());
            ImGui::Spacing();
        }
        const std::string primary = primaryImageUrl(overview);
        if (!primary.empty()) {
            if (const ImTextureID texture = textureFor(primary); texture != 0) {
                ImGui::Text("Primary Image:");
                ImGui::Image(texture, ImVec2(primaryImageSize, primaryImageSize), ImVec2(0, 0), ImVec2(1, 1));
                ImGui::Spacing();
            }
        }
        const api::Build& build = overview.newestBuild;
        ImGui::Text("Latest Build:");
        if (!build.buildId.empty()) {
            ImGui::Text("  Build ID: %s", build.buildId.c_str());
        }
        ImGui::Text("  Version: %s", build.version.c_str());
        if (const std::string platform = platformLine(build); !platform.empty()) {
            ImGui::Text("%s", platform.c_str());
        }
        if (build.createdAt) {
            ImGui::Text("  Created: %s", build.createdAt->c_str());
        }
        if (!overview.files.empty()) {
            ImGui::Spacing();
            ImGui::Text("Files:");
            for (const api::GameFile& file : overview.files) {
                ImGui::BulletText("%s", file.name ? file.name->c_str() : file.url.c_str());
            }
        }
    } catch (const std::exception&) {
        ImGui::Text("Error rendering overview tab");
    } catch (...) {
        ImGui::Text("Unknown error rendering overview tab");
    }
}

void GameOverviewPage::renderImagesTab() {
    try {
        const std::vector<std::string> urls = imageUrls(state->overview);
        if (urls.empty()) {
            ImGui::Text("No images available.");
            return;
        }
        const int columns =
            std::max(1, static_cast<int>(ImGui::GetContentRegionAvail().x / imageColumnWidth));
        if (ImGui::BeginTable("ImagesGrid", columns)) {
            for (std::size_t n = 0; n < urls.size(); ++n) {
                if (n % static_cast<std::size_t>(columns) == 0) {
                    ImGui::TableNextRow();
                }
                ImGui::TableNextColumn();
                ImGui::PushID(static_cast<int>(n));
                try {
                    if (const ImTextureID texture = textureFor(urls[n]); texture != 0) {
                        const std::string id = "ImageButton##" + std::to_string(n);
                        if (ImGui::ImageButton(id.c_str(), texture, ImVec2(thumbnailSize, thumbnailSize),
                                               ImVec2(0, 0), ImVec2(1, 1), ImVec4(0, 0, 0, 0),
                                               ImVec4(1, 1, 1, 1))) {
                            state->selectedImageIndex = static_cast<int>(n);
                        }
                    } else {
                        ImGui::Dummy(ImVec2(thumbnailSize, thumbnailSize));
                    }
                } catch (...) {
                    // One bad image does not hide the others.
                }
                ImGui::PopID();
            }
            ImGui::EndTable();
        }
        const int selected = state->selectedImageIndex;
        if (selected >= 0 && static_cast<std::size_t>(selected) < urls.size()) {
            ImGui::Separator();
            ImGui::Text("Full Size:");
            if (const ImTextureID texture = textureFor(urls[static_cast<std::size_t>(selected)]);
                texture != 0) {
                ImGui::Image(texture, ImVec2(fullImageSize, fullImageSize), ImVec2(0, 0), ImVec2(1, 1));
            }
            if (ImGui::Button("Close")) {
                state->selectedImageIndex = -1;
            }
        }
    } catch (const std::exception&) {
        ImGui::Text("Error rendering images tab");
    } catch (...) {
        ImGui::Text("Unknown error rendering images tab");
    }
}

void GameOverviewPage::renderChangelogTab() {
    try {
        const std::vector<api::ChangelogEntry>& changelog = state->overview.changelog;
        if (changelog.empty()) {
            ImGui::Text("No changelog entries available.");
            return;
        }
        ImGui::Text("Changelog Entries:");
        ImGui::Spacing();
        for (const api::ChangelogEntry& entry : changelog) {
            ImGui::PushID(entry.uid.c_str());
            try {
                if (ImGui::Selectable(entry.title.c_str())) {
                    changelogRequested = true;
                }
                if (hasText(entry.description)) {
                    std::string text = *entry.description;
                    if (text.size() > descriptionLimit) {
                        text = text.substr(0, descriptionCut) + "...";
                    }
                    ImGui::TextDisabled("%s", text.c_str());
                }
                if (entry.createdAt) {
                    ImGui::TextDisabled("Created: %s", entry.createdAt->c_str());
                }
                ImGui::Separator();
            } catch (...) {
                // One bad entry does not hide the others.
            }
            ImGui::PopID();
        }
        if (ImGui::Button("View All Changelog Entries")) {
            changelogRequested = true;
        }
    } catch (const std::exception&) {
        ImGui::Text("Error rendering changelog tab");
    } catch (...) {
        ImGui::Text("Unknown error rendering changelog tab");
    }
}

void GameOverviewPage::openChangelog() {
    if (!router) {
        return;
    }
    try {
        router->push(
            std::make_unique<GameChangelogPage>(httpClient, httpWorker, router, username, gameId, downloads));
    } catch (...) {
        // Opening a page never breaks this one.
    }
}
