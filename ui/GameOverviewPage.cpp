/*
 * Shows one game in three tabs: overview, images and changelog. A single request fills an
 * api::GameOverview, which render refreshes into view and hands to the tab methods, so switching
 * tabs loads no further game data. The images tab is either a thumbnail grid or a full-size
 * viewer, chosen by selectedImageIndex, and two more fields carry the keyboard focus from one to
 * the other across frames. Each tab method catches its own exceptions, so that render still
 * reaches the calls closing the tab and the tab bar. The changelog tab leads on to separate pages
 * pushed on the router.
 */
#include "ui/GameOverviewPage.h"

#include "cache/ImageCache.h"
#include "network/HttpWorker.h"
#include "network/WorkerPaths.h"
#include "text/TextDraw.h"
#include "ui/FieldTable.h"
#include "ui/FileRow.h"
#include "ui/GameChangelogDetailPage.h"
#include "ui/GameChangelogPage.h"
#include "ui/LibraryActions.h"
#include "ui/PageFrame.h"
#include "ui/PageImage.h"
#include "ui/PageText.h"
#include "ui/Router.h"
#include "ui/Theme.h"

#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <numeric>
#include <optional>
#include <utility>

namespace {

// Image sizes at a content scale of 1; they grow with it.
constexpr float primaryImageLeast = measure::primaryImageLeast;
constexpr float galleryThumbnailSize = measure::galleryThumbnail;
// A thumbnail plus the gap beside it. The gallery divides the available width by this to choose
// its number of columns.
constexpr float imageColumnWidth = measure::galleryThumbnail + space::xl - space::xs;
// Changelog descriptions longer than this many bytes are cut.
constexpr std::size_t changelogDescriptionLimit = 100;

// Treats a missing value and an empty string alike, so callers can dereference the value after a
// true result.
bool hasText(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

// The reader must take username and gameId from the members, since the parameters have been moved
// from by the time fetch is initialised. Both members therefore have to be declared before fetch.
GameOverviewPage::GameOverviewPage(std::shared_ptr<network::HttpClient> httpClient,
                                   std::shared_ptr<network::HttpWorker> httpWorker,
                                   std::shared_ptr<Router> router,
                                   std::shared_ptr<cache::ImageCache> imageCache, std::string username,
                                   std::string gameId, std::shared_ptr<network::DownloadManager> downloads,
                                   std::shared_ptr<library::Library> library, bool asset)
    : httpClient(std::move(httpClient)),
      httpWorker(std::move(httpWorker)),
      router(std::move(router)),
      imageCache(std::move(imageCache)),
      username(std::move(username)),
      gameId(std::move(gameId)),
      downloads(std::move(downloads)),
      library(std::move(library)),
      asset(asset),
      fetch(reader(this->username, this->gameId)) {}

// Describes the request to fetch: the path to ask for, the JSON shape to expect, how to store the
// reply and the message to fall back on. The functions capture no page pointer, only a copy of the
// path, so they do not depend on the page's lifetime.
PageFetch<api::GameOverview>::Reader GameOverviewPage::reader(const std::string& username,
                                                              const std::string& gameId) {
    PageFetch<api::GameOverview>::Reader reader;
    reader.request = [path = network::overviewPath(username, gameId)](const api::GameOverview&) {
        network::HttpRequest request;
        request.path = path;
        return request;
    };
    reader.expectedShape = &isJsonObject;
    reader.store = [](api::GameOverview& overview, const nlohmann::json& json) {
        overview = json.get<api::GameOverview>();
    };
    reader.fallback = "Failed to fetch game overview";
    return reader;
}

// Starts the page afresh. An index of -1 means no picture is open and no thumbnail is waiting for
// the focus, so the images tab begins with its grid.
void GameOverviewPage::onEnter() {
    fetch.reset();
    selectedImageIndex = -1;
    focusFullSize = false;
    refocusThumbnail = -1;
}

// The image cache is optional and has its own try, so a failure there cannot keep the page's data
// from being fetched.
void GameOverviewPage::update(float /*deltaTime*/) {
    if (imageCache) {
        try {
            imageCache->update();
        } catch (...) {
            // Images are decoration; the page goes on.
        }
    }
    fetch.update(httpWorker.get());
}

// Reads through fetch and not through view, which only render refreshes, so the title does not
// depend on a frame having been drawn. Until a name is known the generic title is used.
std::string GameOverviewPage::getTitle() {
    return fetch.read([](const api::GameOverview& overview) {
        return overview.asset.name.empty() ? std::string("Game Overview") : "Game: " + overview.asset.name;
    });
}

// Picks the first gallery image, then the cover, then the thumbnail. The cover and thumbnail are
// considered only when the gallery has no images. An empty result makes the overview tab leave the
// picture out.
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

// The cover or thumbnail stands in only for an empty gallery, and at most one of them is added:
// with no images but both of the others set, the result is just the cover. The order matches the
// gallery, so a position in this list can serve as selectedImageIndex.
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

// Needs an os or an arch; a channel alone gives an empty line. Missing parts become empty text
// while the separators stay, so os "linux" with no arch and channel "beta" gives "  Platform:
// linux/ beta".
std::string GameOverviewPage::platformLine(const api::Build& build) {
    if (!build.os && !build.arch) {
        return "";
    }
    return "  Platform: " + build.os.value_or("") + "/" + build.arch.value_or("") + " " +
           build.channel.value_or("");
}

// Draws the frame in a fixed order: back button, status strip, title and owner, then the tabs.
// When the status strip returns true nothing below it is drawn, so the tabs see view.data only
// after that check.
void GameOverviewPage::render() {
    PageFrame frame("Game Overview", router.get(), &layout);
    if (!frame.visible()) {
        return;
    }
    // Escape closes the full-size view before it means Back.
    frame.backButton(selectedImageIndex < 0);
    ImGui::SameLine();
    try {
        fetch.refresh(view);
        if (frame.statusStrip(view.status, "Loading game overview...", fetch)) {
            return;
        }
        const api::GameOverview& overview = view.data;
        // The title in the page-title size, the owner under it.
        ImGui::NewLine();
        themed::pushText(TextRole::PageTitle);
        text::textWrapped(overview.asset.name);
        themed::popText();
        const std::string& owner = username;  // the owner's segment of the game's address
        if (!owner.empty()) {
            themed::pushText(TextRole::Secondary);
            text::textUnformatted("by " + owner);
            themed::popText();
        }
        ImGui::Dummy(ImVec2(0.0f, themed::px(space::xs)));
        if (ImGui::BeginTabBar("GameTabs")) {
            // The overview tab is forced to the front on the first frame that draws the tab bar.
            // The flag is then cleared, because setting it on every frame would stop the user from
            // changing tabs.
            const bool overviewTab =
                ImGui::BeginTabItem("Overview", nullptr, overviewFirst ? ImGuiTabItemFlags_SetSelected : 0);
            overviewFirst = false;
            // Noted right after the tab item and outside the if, so a tab is recorded whether or
            // not it is selected, and before its contents add items of their own.
            layout.note("tab.Overview");
            if (overviewTab) {
                themed::selectedTabBar();
                renderOverviewTab(overview);
                ImGui::EndTabItem();
            }
            const bool imagesTab = ImGui::BeginTabItem("Images");
            layout.note("tab.Images");
            if (imagesTab) {
                themed::selectedTabBar();
                renderImagesTab(overview);
                ImGui::EndTabItem();
            }
            const bool changelogTab = ImGui::BeginTabItem("Changelog");
            layout.note("tab.Changelog");
            if (changelogTab) {
                themed::selectedTabBar();
                renderChangelogTab(overview);
                ImGui::EndTabItem();
            }
            ImGui::EndTabBar();
        }
    } catch (const std::exception&) {
        ImGui::Text("Error rendering page content");
    } catch (...) {
        ImGui::Text("Unknown error rendering page");
    }
}

void GameOverviewPage::renderOverviewTab(const api::GameOverview& overview) {
    try {
        // The primary image first, as wide as the page up to its own size,
        // its aspect kept and no taller than half the window.
        const std::string primary = primaryImageUrl(overview);
        if (!primary.empty()) {
            // A texture of 0 leaves out the whole section, heading included. An image that has a
            // texture but is not ready yet gets a placeholder box instead.
            if (const PageImage image = lookUpImage(imageCache.get(), primary); image.texture != 0) {
                ImGui::Dummy(ImVec2(0.0f, themed::px(space::xs)));
                themed::text(TextRole::Secondary, "Primary Image:");
                const float width = ImGui::GetContentRegionAvail().x;
                // Half the window height, but never below the scaled least size, so a low window
                // does not squash the picture. At a height of 900 the limit is 450, unless the
                // least size is larger.
                const float tallest =
                    std::max(ImGui::GetIO().DisplaySize.y * 0.5f, themed::px(primaryImageLeast));
                ImVec2 box(width, tallest);
                if (image.ready()) {
                    box = fitImage(box, image.width, image.height, 1.0f);
                } else {
                    // The real proportions are not used until the image is ready, so the box takes
                    // a fixed 1.6 to 1 shape, narrowed when the page is narrower than that.
                    box = ImVec2(std::min(width, themed::px(primaryImageLeast * 1.6f)),
                                 themed::px(primaryImageLeast));
                }
                // The position is read before Dummy moves the cursor on. Drawing through the draw
                // list takes up no layout space, so Dummy reserves the box and keeps the text
                // below from overlapping it.
                const ImVec2 at = ImGui::GetCursorScreenPos();
                ImGui::Dummy(box);
                ImDrawList* drawList = ImGui::GetWindowDrawList();
                const float rounding = themed::px(radius::card);
                drawList->AddRectFilled(at, ImVec2(at.x + box.x, at.y + box.y),
                                        themed::u32(Theme::active().colours().placeholder), rounding);
                if (image.ready()) {
                    addImage(drawList, image, at, ImVec2(at.x + box.x, at.y + box.y), themed::imageUntinted,
                             rounding);
                }
            }
        }
        if (hasText(overview.asset.description)) {
            themed::sectionHeading("Description:");
            // The wrap position is measured from the window's left edge and not from the cursor,
            // hence the added cursor position. With the cursor at 20, 1200 available and a reading
            // width of 700, lines wrap at 720.
            ImGui::PushTextWrapPos(
                std::min(ImGui::GetContentRegionAvail().x, themed::px(measure::readingWidth)) +
                ImGui::GetCursorPosX());
            text::textWrapped(*overview.asset.description);
            ImGui::PopTextWrapPos();
        }
        const api::Build& build = overview.newestBuild;
        themed::sectionHeading("Latest Build:");
        {
            // The inner braces destroy the table object before the library controls and files are
            // drawn.
            FieldTable fields("LatestBuild");
            if (!build.buildId.empty()) {
                fields.field("Build ID:", build.buildId);
            }
            fields.field("Version:", build.version);
            // Follows the same rule and format as platformLine, without its label.
            if (build.os || build.arch) {
                fields.field("Platform:", build.os.value_or("") + "/" + build.arch.value_or("") + " " +
                                              build.channel.value_or(""));
            }
            if (build.createdAt) {
                fields.dateField("Created:", *build.createdAt);
            }
        }
        if (library) {
            ImGui::PushID("library");
            // The build and the files are passed as pointers into view, which render refreshes on
            // later frames, so they are meant for use during this call and not for keeping.
            libraryActions(*library,
                           {username, gameId, overview.asset.name, overview.asset.thumbnail.value_or(""),
                            asset, &build, &overview.files},
                           &layout);
            ImGui::PopID();
        }
        if (!overview.files.empty()) {
            themed::sectionHeading("Files:");
            fileTable(overview.files, downloads.get(), &layout);
        }
    } catch (const std::exception&) {
        ImGui::Text("Error rendering overview tab");
    } catch (...) {
        ImGui::Text("Unknown error rendering overview tab");
    }
}

// Draws either the grid or the full-size viewer, never both in one frame. A click in the grid only
// records the index, and the viewer appears when the tab is next drawn.
void GameOverviewPage::renderImagesTab(const api::GameOverview& overview) {
    try {
        const std::vector<std::string> urls = imageUrls(overview);
        if (urls.empty()) {
            ImGui::Text("No images available.");
            return;
        }
        // The index was set in an earlier frame and the list is rebuilt in each one, so it is
        // checked against the current size. An index past the end shows the grid, and
        // renderFullSize can rely on a valid one.
        if (selectedImageIndex >= 0 && static_cast<std::size_t>(selectedImageIndex) < urls.size()) {
            renderFullSize(urls);
            return;
        }
        const float scale = contentScale();
        // At least one column is kept, since the table needs one and the row test below divides by
        // this number. With columns 220 wide, a width of 1000 gives 4, and a width of 150 gives 0,
        // raised to 1.
        const int columns =
            std::max(1, static_cast<int>(ImGui::GetContentRegionAvail().x / (imageColumnWidth * scale)));
        if (ImGui::BeginTable("ImagesGrid", columns)) {
            for (std::size_t n = 0; n < urls.size(); ++n) {
                // Starts a row at each multiple of the column count: with 4 columns, at pictures
                // 0, 4, 8 and so on.
                if (n % static_cast<std::size_t>(columns) == 0) {
                    ImGui::TableNextRow();
                }
                ImGui::TableNextColumn();
                ImGui::PushID(static_cast<int>(n));
                try {
                    const std::string id = "ImageButton##" + std::to_string(n);
                    if (imageButtonInBox(
                            id.c_str(), lookUpImage(imageCache.get(), urls[n]),
                            ImVec2(galleryThumbnailSize * scale, galleryThumbnailSize * scale))) {
                        selectedImageIndex = static_cast<int>(n);
                        // Asks the viewer to put the keyboard focus on its Close button when it
                        // first appears.
                        focusFullSize = true;
                    }
                    layout.note("gallery", static_cast<int>(n));
                    // GetItemID refers to the item submitted last, so this has to stay after the
                    // image button and before any other widget.
                    if (static_cast<int>(n) == refocusThumbnail) {
                        PageFrame::moveFocus(ImGui::GetItemID());
                    }
                } catch (...) {
                    // One bad image does not hide the others.
                }
                ImGui::PopID();
            }
            ImGui::EndTable();
        }
        // Cleared after one pass, even if no thumbnail matched, so the request cannot pull the
        // focus away in a later frame.
        refocusThumbnail = -1;
    } catch (const std::exception&) {
        ImGui::Text("Error rendering images tab");
    } catch (...) {
        ImGui::Text("Unknown error rendering images tab");
    }
}

// Expects a non-empty list and a selectedImageIndex within it, which renderImagesTab has checked.
// Input is handled before the picture is drawn, so a step shows the new picture in the same frame.
void GameOverviewPage::renderFullSize(const std::vector<std::string>& urls) {
    const int count = static_cast<int>(urls.size());
    // The arrows step through the pictures here rather than move the
    // keyboard focus between the buttons.
    const ImGuiID arrowsOwner = ImGui::GetID("FullSizeArrows");
    ImGui::SetKeyOwner(ImGuiKey_LeftArrow, arrowsOwner);
    ImGui::SetKeyOwner(ImGuiKey_RightArrow, arrowsOwner);
    // The button stands first in the condition so that it is submitted on every frame; the other
    // way round, Escape would skip it. The false argument ignores key repeat, so holding Escape
    // down counts as one press.
    const bool close = ImGui::Button("Close") || ImGui::IsKeyPressed(ImGuiKey_Escape, false);
    if (focusFullSize) {
        // Close is still the last item here, so it is the one that gets the focus.
        PageFrame::moveFocus(ImGui::GetItemID());
        focusFullSize = false;
    }
    if (close) {
        // The focus goes back to the picture's thumbnail.
        refocusThumbnail = selectedImageIndex;
        selectedImageIndex = -1;
        return;
    }
    ImGui::SameLine();
    ImGui::BeginDisabled(selectedImageIndex == 0);
    // BeginDisabled blocks the button but not the key query, so the key needs its own range test.
    // Key repeat is left on, so holding the arrow keeps stepping.
    if (ImGui::Button("< Previous") || (selectedImageIndex > 0 && ImGui::IsKeyPressed(ImGuiKey_LeftArrow))) {
        --selectedImageIndex;
    }
    ImGui::EndDisabled();
    ImGui::SameLine();
    // Evaluated after Previous may have changed the index, so the button's state already matches
    // the new position. With 3 pictures it is disabled at index 2.
    ImGui::BeginDisabled(selectedImageIndex >= count - 1);
    if (ImGui::Button("Next >") ||
        (selectedImageIndex < count - 1 && ImGui::IsKeyPressed(ImGuiKey_RightArrow))) {
        ++selectedImageIndex;
    }
    ImGui::EndDisabled();
    // Keeps the index inside the list for the lookup below. The bounds are valid only because
    // count is at least 1.
    selectedImageIndex = std::clamp(selectedImageIndex, 0, count - 1);
    ImGui::SameLine();
    ImGui::Text("Full Size:");
    ImGui::SameLine();
    // The index counts from 0 and the label from 1, so index 0 of five pictures reads "1 of 5".
    ImGui::TextDisabled("%d of %d", selectedImageIndex + 1, count);
    // The picture fits the rest of the window and is never drawn larger
    // than it is.
    const ImVec2 area = ImGui::GetContentRegionAvail();
    // A window with no room left would give a zero or negative area, so each side is held to at
    // least 1.
    imageInBox(lookUpImage(imageCache.get(), urls[static_cast<std::size_t>(selectedImageIndex)]),
               ImVec2(std::max(area.x, 1.0f), std::max(area.y, 1.0f)), 1.0f);
}

void GameOverviewPage::renderChangelogTab(const api::GameOverview& overview) {
    try {
        const std::vector<api::ChangelogEntry>& changelog = overview.changelog;
        if (changelog.empty()) {
            ImGui::Text("No changelog entries available.");
            return;
        }
        ImGui::Text("Changelog Entries:");
        ImGui::Spacing();
        // Newest first; entries without a date after the dated ones. The
        // dates are ISO 8601 in UTC, which sort as text.
        changelogOrder.resize(changelog.size());
        // Sorts positions and leaves the const changelog as it is. Entries dated none,
        // "2024-01-05" and "2024-03-01" start as 0, 1, 2 and end as 2, 1, 0.
        std::iota(changelogOrder.begin(), changelogOrder.end(), std::size_t{0});
        // The stable sort keeps entries with equal dates, and those without one, in the order they
        // were received, so they do not swap places between frames.
        std::stable_sort(changelogOrder.begin(), changelogOrder.end(), [&](std::size_t a, std::size_t b) {
            const std::optional<std::string>& first = changelog[a].createdAt;
            const std::optional<std::string>& second = changelog[b].createdAt;
            return first.has_value() && (!second.has_value() || *first > *second);
        });
        int index = 0;
        for (const std::size_t at : changelogOrder) {
            const api::ChangelogEntry& entry = changelog[at];
            ImGui::PushID(entry.uid.c_str());
            try {
                if (text::selectable(entry.title)) {
                    openChangelogEntry(entry.uid);
                }
                // Numbers the entries by their place on screen, not by their position in the
                // changelog.
                layout.note("entry", index++);
                if (hasText(entry.description)) {
                    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
                    text::textUnformatted(cutText(*entry.description, changelogDescriptionLimit));
                    ImGui::PopStyleColor();
                }
                if (entry.createdAt) {
                    PageFrame::dateText("Created: ", *entry.createdAt, true);
                }
                ImGui::Separator();
            } catch (...) {
                // One bad entry does not hide the others.
            }
            ImGui::PopID();
        }
        // Reached only when the changelog has entries, because the empty case returns above.
        if (ImGui::Button("View All Changelog Entries")) {
            openChangelog();
        }
        layout.note("ViewAllChangelog");
    } catch (const std::exception&) {
        ImGui::Text("Error rendering changelog tab");
    } catch (...) {
        ImGui::Text("Unknown error rendering changelog tab");
    }
}

// Passes on only the id, which the detail page copies, so that page does not depend on this one's
// view. Without a router nothing happens.
void GameOverviewPage::openChangelogEntry(const std::string& changelogId) {
    if (!router) {
        return;
    }
    try {
        router->push(std::make_unique<GameChangelogDetailPage>(httpClient, httpWorker, router, username,
                                                               gameId, changelogId, downloads));
    } catch (...) {
        // Opening a page never breaks this one.
    }
}

// The list page gets the game's address and the shared services but none of the entries held here;
// it requests its own.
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
