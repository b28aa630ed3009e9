/*
 * Draws one game's changelog as a list loaded over HTTP. The constructor builds a reader that says
 * what to request and how to turn the JSON reply into sorted entries, and fetch works through it
 * as update is called. On each visible frame render brings view up to date from fetch and draws
 * from view alone, so sorting happens when a reply is stored and not per frame. Clicking a title
 * pushes a detail page that shares this page's client, worker, router and downloads.
 */
#include "ui/GameChangelogPage.h"

#include "network/HttpWorker.h"
#include "network/WorkerPaths.h"
#include "text/TextDraw.h"
#include "ui/GameChangelogDetailPage.h"
#include "ui/PageFrame.h"
#include "ui/PageText.h"
#include "ui/Router.h"

#include <imgui.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <utility>

namespace {

// Descriptions longer than this many bytes are cut (cutText).
constexpr std::size_t descriptionLimit = 150;

}  // namespace

// The reader is built from the members, through this->, because the parameters of the same names
// have already been moved from. This relies on username and gameId being declared before fetch,
// since members are initialised in declaration order.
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
      fetch(reader(this->username, this->gameId)) {}

PageFetch<std::vector<api::ChangelogEntry>>::Reader GameChangelogPage::reader(const std::string& username,
                                                                              const std::string& gameId) {
    PageFetch<std::vector<api::ChangelogEntry>>::Reader reader;
    // The path is built once and captured by value, so the function holds no pointer to the page
    // and does not depend on its lifetime.
    reader.request = [path =
                          network::changelogPath(username, gameId)](const std::vector<api::ChangelogEntry>&) {
        network::HttpRequest request;
        request.path = path;
        return request;
    };
    reader.expectedShape = &isJsonArray;
    // Assigns the whole list instead of appending, so a reloaded changelog does not repeat its
    // entries.
    reader.store = [](std::vector<api::ChangelogEntry>& entries, const nlohmann::json& json) {
        entries = json.get<std::vector<api::ChangelogEntry>>();
        sortNewestFirst(entries);
    };
    reader.fallback = "Failed to fetch changelogs";
    return reader;
}

void GameChangelogPage::onEnter() { fetch.reset(); }

void GameChangelogPage::update(float /*deltaTime*/) { fetch.update(httpWorker.get()); }

std::string GameChangelogPage::getTitle() { return "Changelog"; }

void GameChangelogPage::sortNewestFirst(std::vector<api::ChangelogEntry>& entries) {
    // Two undated entries compare false both ways and so count as equal, which std::sort needs for
    // a valid ordering. A dated entry goes before an undated one, and "2024-05-02" before
    // "2024-04-30" because the greater string wins.
    std::sort(entries.begin(), entries.end(), [](const api::ChangelogEntry& a, const api::ChangelogEntry& b) {
        if (a.createdAt && b.createdAt) {
            return *a.createdAt > *b.createdAt;
        }
        return a.createdAt.has_value() && !b.createdAt.has_value();
    });
}

void GameChangelogPage::render() {
    PageFrame frame("Game Changelog", router.get(), &layout);
    if (!frame.visible()) {
        return;
    }
    frame.backButton();
    ImGui::SameLine();
    try {
        fetch.refresh(view);
        if (frame.statusStrip(view.status, "Loading changelog entries...", fetch)) {
            return;
        }
        const std::vector<api::ChangelogEntry>& entries = view.data;
        if (entries.empty()) {
            ImGui::Text("No changelog entries found.");
            return;
        }
        ImGui::Text("Changelog Entries:");
        ImGui::Spacing();
        int index = 0;
        for (const api::ChangelogEntry& entry : entries) {
            // The uid scopes the ImGui IDs, so two entries with the same title still react to
            // clicks separately. The inner try lets the matching PopID run even when an entry
            // throws.
            ImGui::PushID(entry.uid.c_str());
            try {
                if (text::selectable(entry.title)) {
                    openEntry(entry);
                }
                // Counts up only once a title has been drawn, so an entry that fails earlier
                // leaves no gap in the numbers.
                frame.note("entry", index++);
                if (entry.description && !entry.description->empty()) {
                    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
                    text::textUnformatted(cutText(*entry.description, descriptionLimit));
                    ImGui::PopStyleColor();
                }
                if (entry.createdAt) {
                    PageFrame::dateText("Created: ", *entry.createdAt, true);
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
    } catch (const std::exception&) {
        ImGui::Text("Error rendering page content");
    } catch (...) {
        ImGui::Text("Unknown error rendering page");
    }
}

// Without a router the click does nothing.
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
