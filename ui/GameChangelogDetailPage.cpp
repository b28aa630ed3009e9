/*
 * Shows one changelog entry: its title, description, date and demo link, then its items by kind,
 * its build and the build's files. The constructor builds the reader that tells the fetch what to
 * request and how to store the reply; update drives the fetch with the worker, and render
 * refreshes `view` from it and draws from that. Each section below the header catches its own
 * exceptions, so one that fails leaves a line of text and the next is still drawn.
 */
#include "ui/GameChangelogDetailPage.h"

#include "network/HttpWorker.h"
#include "network/WorkerPaths.h"
#include "platform/Platform.h"
#include "text/TextDraw.h"
#include "ui/FieldTable.h"
#include "ui/FileRow.h"
#include "ui/PageFrame.h"
#include "ui/Router.h"
#include "ui/Theme.h"

#include <imgui.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

namespace {

struct ItemGroup {
    const char* type;
    const char* heading;
    // A pointer to a Palette member, not a colour: it is applied to the active theme's palette at
    // each drawing, so the headings follow a change of theme.
    ImVec4 Palette::*colour;
};

// The groups are drawn in this order, whatever the order of the items. A type needs an entry here
// for its items to be drawn.
const ItemGroup itemGroups[] = {
    {"added", "Added:", &Palette::added},
    {"changed", "Changed:", &Palette::changed},
    {"fixed", "Fixed:", &Palette::fixed},
    {"removed", "Removed:", &Palette::removed},
};

}  // namespace

// The reader is built from the members through `this->`, because the parameters of the same names
// have been moved from by then. This relies on the class declaring the three strings before
// `fetch`, since members are initialised in the order of their declaration.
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
      fetch(reader(this->username, this->gameId, this->changelogId)) {}

PageFetch<api::ChangelogDetail>::Reader GameChangelogDetailPage::reader(const std::string& username,
                                                                        const std::string& gameId,
                                                                        const std::string& changelogId) {
    PageFetch<api::ChangelogDetail>::Reader reader;
    // The path is built once and held by the lambda itself, so a request does not reach back into
    // the page. It does not depend on the data fetched so far, hence the unnamed argument.
    reader.request =
        [path = network::changelogDetailPath(username, gameId, changelogId)](const api::ChangelogDetail&) {
            network::HttpRequest request;
            request.path = path;
            return request;
        };
    reader.expectedShape = &isJsonObject;
    reader.store = [](api::ChangelogDetail& detail, const nlohmann::json& json) {
        // The conversion finishes before the assignment, so if it throws, `detail` keeps what it
        // held.
        detail = json.get<api::ChangelogDetail>();
    };
    reader.fallback = "Failed to fetch changelog detail";
    return reader;
}

// Downloads started here belong to the download manager and go on.
GameChangelogDetailPage::~GameChangelogDetailPage() = default;

void GameChangelogDetailPage::onEnter() { fetch.reset(); }

void GameChangelogDetailPage::update(float /*deltaTime*/) { fetch.update(httpWorker.get()); }

std::string GameChangelogDetailPage::getTitle() {
    // Asks the fetch and not `view`, which is refreshed in render, so the title does not depend on
    // the page having been drawn.
    return fetch.read([](const api::ChangelogDetail& detail) {
        return detail.header.title.empty() ? std::string("Changelog Detail")
                                           : "Changelog: " + detail.header.title;
    });
}

void GameChangelogDetailPage::render() {
    PageFrame frame("Changelog Detail", router.get(), &layout);
    if (!frame.visible()) {
        return;
    }
    frame.backButton();
    ImGui::SameLine();
    try {
        fetch.refresh(view);
        if (frame.statusStrip(view.status, "Loading changelog detail...", fetch)) {
            return;
        }
        const api::ChangelogDetail& detail = view.data;
        const api::ChangelogEntry& header = detail.header;
        ImGui::NewLine();
        themed::pushText(TextRole::PageTitle);
        text::textWrapped(header.title);
        themed::popText();
        if (header.description && !header.description->empty()) {
            // The wrap position counts from the window's left side, not from the cursor, so the
            // cursor's x is added to the width. With the cursor at 20 and a reading width of 700,
            // 1200 free wraps at 720, and 500 free at 520.
            ImGui::PushTextWrapPos(
                std::min(ImGui::GetContentRegionAvail().x, themed::px(measure::readingWidth)) +
                ImGui::GetCursorPosX());
            text::textWrapped(*header.description);
            ImGui::PopTextWrapPos();
            ImGui::Spacing();
        }
        if (header.createdAt) {
            PageFrame::dateText("Created: ", *header.createdAt, true);
            ImGui::Spacing();
        }
        if (header.demoUrl && !header.demoUrl->empty()) {
            ImGui::Text("Demo URL:");
            ImGui::SameLine();
            if (ImGui::Button(header.demoUrl->c_str())) {
                // Caught here, a failure costs nothing but the click; the outer handler would
                // leave out the rest of the page.
                try {
                    openURL(*header.demoUrl);
                } catch (...) {
                    // openURL reports its own failures.
                }
            }
            ImGui::Spacing();
        }
        renderItems(detail);
        ImGui::Separator();
        renderBuildInfo(detail);
        renderBuildFiles(detail);
    } catch (const std::exception&) {
        ImGui::Text("Error rendering page content");
    } catch (...) {
        ImGui::Text("Unknown error rendering page");
    }
}

void GameChangelogDetailPage::renderItems(const api::ChangelogDetail& detail) {
    try {
        const std::vector<api::ChangelogItem>& items = detail.items;
        if (items.empty()) {
            ImGui::Text("No changelog items.");
            return;
        }
        // The whole list is scanned once per group, which keeps the items' own order within it:
        // added, fixed, added comes out as the first and third under "Added:", then the second
        // under "Fixed:".
        for (const ItemGroup& group : itemGroups) {
            bool headed = false;
            for (const api::ChangelogItem& item : items) {
                if (item.type != group.type) {
                    continue;
                }
                // The heading waits for the first match, so a group without items leaves neither a
                // heading nor a gap.
                if (!headed) {
                    ImGui::Dummy(ImVec2(0.0f, themed::px(space::xs)));
                    themed::pushText(TextRole::SectionHeading);
                    ImGui::TextColored(Theme::active().colours().*group.colour, "%s", group.heading);
                    themed::popText();
                    headed = true;
                }
                // Bullet keeps the cursor on its line, so the description follows beside it
                // without SameLine.
                ImGui::Bullet();
                text::textWrapped(item.description);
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

void GameChangelogDetailPage::renderBuildInfo(const api::ChangelogDetail& detail) {
    try {
        const api::Build& build = detail.build;
        themed::sectionHeading("Build Information:");
        // Its destructor ends the table when the block is left, also by an exception, and before a
        // handler runs, so the error text lands below the table and not in a cell.
        FieldTable fields("BuildInformation");
        // The string id is preferred; without one the numeric id stands in under its own label, as
        // "ID:" with 42.
        if (!build.buildId.empty()) {
            fields.field("UID:", build.buildId);
        } else {
            fields.field("ID:", std::to_string(build.id));
        }
        fields.field("Version:", build.version);
        if (build.createdAt) {
            fields.dateField("Created:", *build.createdAt);
        }
    } catch (const std::exception&) {
        ImGui::Text("Error rendering build info");
    } catch (...) {
        ImGui::Text("Unknown error rendering build info");
    }
}

void GameChangelogDetailPage::renderBuildFiles(const api::ChangelogDetail& detail) {
    try {
        const std::vector<api::GameFile>& files = detail.files;
        if (files.empty()) {
            return;
        }
        themed::sectionHeading("Build Files:");
        // `downloads` may be null: the files are still listed, but their buttons start nothing.
        fileTable(files, downloads.get(), &layout);
    } catch (const std::exception&) {
        ImGui::Text("Error rendering build files");
    } catch (...) {
        ImGui::Text("Unknown error rendering build files");
    }
}
