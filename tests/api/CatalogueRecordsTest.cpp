// The catalogue records: their lenient readers, their fixed writers and what
// survives the trip through the worker (read, written, read again).
#include "RecordTestSupport.h"
#include "api/Build.h"
#include "api/ChangelogDetail.h"
#include "api/ChangelogEntry.h"
#include "api/Game.h"
#include "api/GameFile.h"
#include "api/GameImage.h"
#include "api/GameOverview.h"
#include "api/GamesPage.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using nlohmann::json;

// Gathers only the member names, so the writer tests compare key sets exactly: a missing key fails
// as much as an extra one, while values and order play no part.
std::set<std::string> keysOf(const json& j) {
    std::set<std::string> keys;
    for (const auto& item : j.items()) {
        keys.insert(item.key());
    }
    return keys;
}

// The counters take other kinds than integers: a fraction loses its decimals, so 2.9 reads as 2,
// and a boolean counts as a number, so true reads as 1.
TEST(CatalogueRecordsTest, GamesPageReadsIntegersLeniently) {
    const auto page = readAs<api::GamesPage>(
        R"({"page": 2.9, "page_size": true, "total": 41, "total_pages": 3,
            "games": [{"id": "g", "owner_user_id": "u", "name": "Game"}]})");
    EXPECT_EQ(page.page, 2);
    EXPECT_EQ(page.pageSize, 1);
    EXPECT_EQ(page.total, 41);
    EXPECT_EQ(page.totalPages, 3);
    ASSERT_EQ(page.games.size(), 1u);
    EXPECT_EQ(page.games[0].name, "Game");
}

// The ids are those of the JSON library: 403 for a missing key, 302 for a value of the wrong type,
// 304 for asking a non-object for a key. Callers see these exceptions as they are, so a reader
// that changes how it fetches a member can change the id.
TEST(CatalogueRecordsTest, ReadingErrors) {
    expectReadError<api::GamesPage>(R"({"page": 1, "page_size": 20, "total": 0, "games": []})", 403,
                                    "key 'total_pages' not found");
    expectReadError<api::GamesPage>(
        R"({"page": 1, "page_size": 20, "total": 0, "total_pages": 0, "games": {}})", 302,
        "type must be array, but is object");
    // The other counters are missing here too, yet the error is 302 and not 403: "page" is
    // converted before the absence of the later keys is noticed.
    expectReadError<api::GamesPage>(R"({"page": "1"})", 302, "type must be number, but is string");
    // One bad element fails the whole page.
    expectReadError<api::GamesPage>(
        R"({"page": 1, "page_size": 20, "total": 2, "total_pages": 1,
            "games": [{"id": "a", "owner_user_id": "u", "name": "A"}, {"id": "b", "owner_user_id": "u"}]})",
        403, "key 'name' not found");
    // With no identifier at all, the error names "id", the last key tried after "uid" and
    // "vanity_name".
    expectReadError<api::Game>(R"({"name": "No id"})", 403, "key 'id' not found");
    expectReadError<api::Game>(R"("game")", 304, "cannot use at() with string");
    expectReadError<api::Game>(R"({"id": 5, "name": "x"})", 302, "type must be string, but is number");
    expectReadError<api::Build>(R"({"id": 7})", 403, "key 'version' not found");
    expectReadError<api::Build>(R"({"id": "seven", "version": "1"})", 302,
                                "type must be number, but is string");
    expectReadError<api::GameFile>(R"({"url": "u", "size": "12"})", 302,
                                   "type must be number, but is string");
    // A file's size is stricter than the page counters and the image dimensions: true is refused
    // here, while those read it as 1. A fraction is still accepted, as FileAndImageFields shows.
    expectReadError<api::GameFile>(R"({"url": "u", "size": true})", 302,
                                   "type must be number, but is boolean");
    expectReadError<api::GameFile>(R"([1])", 304, "cannot use at() with array");
    expectReadError<api::GameImage>(R"({"url": "u", "width": "wide"})", 302,
                                    "type must be number, but is string");
    expectReadError<api::ChangelogEntry>(R"({"uid": "u"})", 403, "key 'title' not found");
    // The header is valid, so the error comes from the build: a "build" of the wrong kind fails
    // the whole detail, whereas a missing one leaves a default build.
    expectReadError<api::ChangelogDetail>(R"({"header": {"uid": "u", "title": "t"}, "build": "b1"})", 304,
                                          "cannot use at() with string");
    expectReadError<api::GameOverview>(R"({"builds": []})", 403, "key 'asset' not found");
}

// The first of "uid", "vanity_name" and "id" that is present and not null becomes the id. A null
// has to fall through to the next key instead of raising the type error that a number gives.
TEST(CatalogueRecordsTest, GameIdentifierPreference) {
    struct Case {
        const char* text;
        const char* id;
    };
    const Case cases[] = {
        {R"({"uid": "U", "vanity_name": "V", "id": "I", "name": "n"})", "U"},
        {R"({"uid": null, "vanity_name": "V", "id": "I", "name": "n"})", "V"},
        {R"({"vanity_name": null, "id": "I", "name": "n"})", "I"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(readAs<api::Game>(c.text).id, c.id) << c.text;
    }
    const auto game =
        readAs<api::Game>(R"({"id": "I", "name": "n", "description": null, "cover_image": "c.png"})");
    // A null and a missing key end the same way, as an empty optional.
    EXPECT_FALSE(game.description);
    EXPECT_FALSE(game.thumbnail);
    EXPECT_EQ(game.coverImage, "c.png");
}

// Text identifiers win over numeric ones, whatever their key: with "build_id" 12 and "uid" "u-1"
// the result is "u-1". Only without a text does a number serve, in the order "build_id", then
// "id", turned into text. The numeric id stays 0 when a text identifier was found, even if "id"
// was sent, as the first case shows with its 3.
TEST(CatalogueRecordsTest, BuildIdentifierAndOptionalStringOrNumber) {
    struct Case {
        const char* text;
        int id;
        const char* buildId;
    };
    const Case cases[] = {
        {R"({"build_id": "b-1", "uid": "u-1", "id": 3, "version": "1"})", 0, "b-1"},
        {R"({"build_id": 12, "uid": "u-1", "version": "1"})", 0, "u-1"},
        {R"({"build_id": 12, "uid": 13, "id": 7, "version": "1"})", 7, "12"},
        {R"({"build_id": 5000000000, "version": "1"})", 0, "5000000000"},
        {R"({"id": 7, "version": "1"})", 7, "7"},
        {R"({"id": 7.8, "version": "1"})", 7, "7"},
        {R"({"version": "1"})", 0, ""},
    };
    for (const auto& c : cases) {
        const auto build = readAs<api::Build>(c.text);
        EXPECT_EQ(build.id, c.id) << c.text;
        EXPECT_EQ(build.buildId, c.buildId) << c.text;
    }

    // Optional texts accept a string or an integer, which is written out in digits. Other kinds
    // give an empty optional and no error: 2.5 is not shortened to "2", and true does not become
    // "1" as it would in a page counter.
    const auto build = readAs<api::Build>(
        R"({"id": 1, "version": "2.0", "os": 3, "arch": 2.5, "channel": "beta", "build_type": true,
            "created_at": 1700000000})");
    EXPECT_EQ(build.os, "3");
    EXPECT_FALSE(build.arch);
    EXPECT_EQ(build.channel, "beta");
    EXPECT_FALSE(build.buildType);
    EXPECT_EQ(build.createdAt, "1700000000");
}

// The identifiers are chosen around the integer limits: 5000000000 does not fit 32 bits,
// 18446744073709551615 is the largest unsigned 64-bit value and beyond the signed range, and -3
// needs the sign. Going through a narrower or a floating-point type would alter at least one of
// them.
TEST(CatalogueRecordsTest, NumericBuildIdKeepsItsValueThroughTheRoundTrip) {
    struct Case {
        const char* text;
        const char* buildId;
    };
    const Case builds[] = {
        {R"({"build_id": 9, "version": "0.9"})", "9"},
        {R"({"build_id": 5000000000, "version": "0.9"})", "5000000000"},
        {R"({"build_id": 18446744073709551615, "version": "0.9"})", "18446744073709551615"},
        {R"({"build_id": -3, "version": "0.9"})", "-3"},
    };
    for (const auto& c : builds) {
        EXPECT_EQ(roundTrip<api::Build>(c.text).buildId, c.buildId) << c.text;
    }
    // A changelog header carries its own build identifier beside the nested build's, and the two
    // must stay apart on the trip.
    const auto detail = roundTrip<api::ChangelogDetail>(
        R"({"header": {"uid": "c1", "title": "Update", "build_id": 5000000000},
            "build": {"build_id": 42, "version": "0.9"}})");
    EXPECT_EQ(detail.header.buildId, "5000000000");
    EXPECT_EQ(detail.build.buildId, "42");
}

TEST(CatalogueRecordsTest, FileAndImageFields) {
    // Each first choice is missing or null here, so the second key is used: "url" for "cdn_url",
    // "name" for "filename", "os" for "type".
    const auto file = readAs<api::GameFile>(
        R"({"cdn_url": null, "url": "https://x/f.zip", "name": "f.zip", "os": "linux", "size": 1.9,
            "build_id": 4, "arch": "x64"})");
    EXPECT_EQ(file.url, "https://x/f.zip");
    EXPECT_EQ(file.name, "f.zip");
    EXPECT_EQ(file.type, "linux");  // falls back to "os"
    EXPECT_EQ(file.size, 1);
    EXPECT_EQ(file.buildId, "4");

    // Both keys of each pair are present, so this fixes which one wins. The size is above the
    // 32-bit range and must come out whole.
    const auto cdn = readAs<api::GameFile>(
        R"({"cdn_url": "https://cdn/f", "url": "https://x/f", "filename": "real.zip", "name": "other",
            "type": "zip", "os": "win", "size": 5000000000})");
    EXPECT_EQ(cdn.url, "https://cdn/f");
    EXPECT_EQ(cdn.name, "real.zip");
    EXPECT_EQ(cdn.type, "zip");
    EXPECT_EQ(cdn.size, 5000000000LL);

    const auto image =
        readAs<api::GameImage>(R"({"url": "i.png", "width": true, "height": 3.7, "alt": null})");
    EXPECT_EQ(image.width, 1);
    EXPECT_EQ(image.height, 3);
    EXPECT_FALSE(image.alt);
}

// The detail is accepted under other key names as well: "changelog" in place of "header", and
// "build_files" in place of "files".
TEST(CatalogueRecordsTest, ChangelogDetailAlternativeKeys) {
    const auto detail = readAs<api::ChangelogDetail>(
        R"({"changelog": {"uid": "c1", "title": "Update", "build_id": 9},
            "items": [{"type": "added", "description": "Maps"}],
            "build": {"build_id": "b9", "version": "0.9"},
            "build_files": [{"url": "f1"}]})");
    EXPECT_EQ(detail.header.uid, "c1");
    EXPECT_EQ(detail.header.buildId, "9");
    ASSERT_EQ(detail.items.size(), 1u);
    EXPECT_EQ(detail.items[0].type, "added");
    EXPECT_EQ(detail.build.buildId, "b9");
    ASSERT_EQ(detail.files.size(), 1u);
    EXPECT_EQ(detail.files[0].url, "f1");

    // Wrong kinds count as absent for the lists; no header is no error.
    const auto sparse =
        readAs<api::ChangelogDetail>(R"({"items": {"a": 1}, "files": "x", "build_files": [{"url": "f2"}]})");
    EXPECT_TRUE(sparse.header.uid.empty());
    EXPECT_TRUE(sparse.items.empty());
    // The text under "files" neither raises an error nor hides the usable list under
    // "build_files".
    ASSERT_EQ(sparse.files.size(), 1u);
    EXPECT_EQ(sparse.files[0].url, "f2");
    // Without a "build" the reader does not ask for a version, although a build object lacking one
    // is an error.
    EXPECT_EQ(sparse.build.id, 0);
    EXPECT_TRUE(sparse.build.buildId.empty());
}

// A non-empty "builds" list is taken as it is and its first element becomes the newest build, even
// against a differing "newest_build": the first case gives "a", not "n". If the list is empty or
// no array, a single build stands in for it, "build" before "newest_build". With none of these the
// list stays empty and the newest build is a default one.
TEST(CatalogueRecordsTest, OverviewBuildPreference) {
    struct Case {
        const char* builds;  // the members besides "asset"
        std::vector<std::string> expectedBuilds;
        const char* newest;
    };
    const Case cases[] = {
        {R"("builds": [{"build_id": "a", "version": "2"}, {"build_id": "b", "version": "1"}],
            "newest_build": {"build_id": "n", "version": "9"})",
         {"a", "b"},
         "a"},
        {R"("builds": [], "newest_build": {"build_id": "n", "version": "9"})", {"n"}, "n"},
        {R"("builds": {}, "build": {"build_id": "s", "version": "9"}, "newest_build": {"build_id": "n", "version": "9"})",
         {"s"},
         "s"},
        {R"("builds": null)", {}, ""},
    };
    for (const auto& c : cases) {
        // The asset is required, so it is put in front of each case's members to make a complete
        // object.
        const std::string text = std::string(R"({"asset": {"id": "g", "name": "G"}, )") + c.builds + "}";
        SCOPED_TRACE(text);
        const auto overview = readAs<api::GameOverview>(text.c_str());
        std::vector<std::string> ids;
        for (const auto& build : overview.builds) {
            ids.push_back(build.buildId);
        }
        EXPECT_EQ(ids, c.expectedBuilds);
        EXPECT_EQ(overview.newestBuild.buildId, c.newest);
    }
}

TEST(CatalogueRecordsTest, WritersEmitTheirFixedKeys) {
    api::GameFile file;
    file.url = "u";
    file.os = "linux";
    file.arch = "x64";
    // The os and arch set above are not written, while the unset name, type and size appear as
    // null instead of being left out.
    EXPECT_EQ(json(file), json::parse(R"({"url": "u", "name": null, "type": null, "size": null})"));

    // A build is written with one identifier only: "id" while buildId is empty, otherwise
    // "build_id", and then the number 3 is dropped. An unset os is left out, but an unset creation
    // time is written as null.
    api::Build numbered;
    numbered.id = 3;
    numbered.version = "1";
    EXPECT_EQ(json(numbered), json::parse(R"({"id": 3, "version": "1", "created_at": null})"));
    api::Build named;
    named.id = 3;
    named.buildId = "b";
    named.version = "1";
    named.os = "linux";
    EXPECT_EQ(json(named),
              json::parse(R"({"build_id": "b", "version": "1", "os": "linux", "created_at": null})"));

    // Default records show that the keys do not depend on the content: empty lists and unset parts
    // are written too, so the reader on the other side finds its required keys.
    EXPECT_EQ(keysOf(json(api::ChangelogDetail{})),
              (std::set<std::string>{"header", "items", "build", "build_files"}));
    EXPECT_EQ(keysOf(json(api::GameOverview{})),
              (std::set<std::string>{"asset", "newest_build", "builds", "images", "files", "changelog"}));
    EXPECT_EQ(keysOf(json(api::GamesPage{})),
              (std::set<std::string>{"page", "page_size", "total", "total_pages", "games"}));
    EXPECT_EQ(json(api::GameImage{"i", std::nullopt, 4, std::nullopt}),
              json::parse(R"({"url": "i", "alt": null, "width": 4, "height": null})"));
}

// What reaches a page: the server's JSON read by the client, written by the
// worker and read again.
TEST(CatalogueRecordsTest, RoundTripsThroughTheWorker) {
    // The reader's choices are settled before writing: the CDN address travels as "url" and the
    // "linux" taken from "os" travels as "type". Both therefore survive although the keys they
    // came from are not written.
    const auto file = roundTrip<api::GameFile>(
        R"({"cdn_url": "https://cdn/f", "url": "https://x/f", "filename": "f.zip", "os": "linux", "arch": "x64",
            "channel": "stable", "build_id": "b1", "size": 42})");
    EXPECT_EQ(file.url, "https://cdn/f");
    EXPECT_EQ(file.name, "f.zip");
    EXPECT_EQ(file.type, "linux");
    EXPECT_EQ(file.size, 42);
    EXPECT_FALSE(file.os);
    EXPECT_FALSE(file.arch);
    EXPECT_FALSE(file.channel);
    EXPECT_FALSE(file.buildId);

    // Reading fills buildId with "7", so the writer emits "build_id" and not "id". After the trip
    // the number is 0 and only the text identifies the build.
    const auto numbered = roundTrip<api::Build>(R"({"id": 7, "version": "1"})");
    EXPECT_EQ(numbered.id, 0);
    EXPECT_EQ(numbered.buildId, "7");
    // With no identifier buildId is empty, so the writer emits "id" 0, which the second reading
    // turns into the text "0". Past the worker a build without an identifier has "0", not an empty
    // text.
    const auto anonymous = roundTrip<api::Build>(R"({"version": "1"})");
    EXPECT_EQ(anonymous.id, 0);
    EXPECT_EQ(anonymous.buildId, "0");

    const auto game = roundTrip<api::Game>(R"({"uid": "U", "name": "n"})");
    EXPECT_EQ(game.id, "U");

    // The server sent no builds, yet one arrives: the default newest build is written with id 0,
    // and the second reading finds an empty list and takes "newest_build" in its place.
    const auto noBuilds = roundTrip<api::GameOverview>(R"({"asset": {"vanity_name": "v", "name": "n"}})");
    EXPECT_EQ(noBuilds.asset.id, "v");
    ASSERT_EQ(noBuilds.builds.size(), 1u);
    EXPECT_EQ(noBuilds.builds[0].buildId, "0");
    EXPECT_EQ(noBuilds.newestBuild.buildId, "0");

    const auto withBuilds = roundTrip<api::GameOverview>(
        R"({"asset": {"id": "g", "name": "n"}, "builds": [{"id": 2, "version": "2"}, {"uid": "x", "version": "1"}],
            "images": [{"url": "i"}], "files": [{"url": "f"}], "changelog": [{"uid": "c", "title": "t"}]})");
    ASSERT_EQ(withBuilds.builds.size(), 2u);
    EXPECT_EQ(withBuilds.builds[0].buildId, "2");
    EXPECT_EQ(withBuilds.builds[1].buildId, "x");
    // The newest build is still the first of the list after the second reading.
    EXPECT_EQ(withBuilds.newestBuild.buildId, "2");
    EXPECT_EQ(withBuilds.images.size(), 1u);
    EXPECT_EQ(withBuilds.files.size(), 1u);
    EXPECT_EQ(withBuilds.changelog.size(), 1u);

    // The files come in as "files" and go out as "build_files", so this trip needs the reader to
    // know both keys.
    const auto detail = roundTrip<api::ChangelogDetail>(
        R"({"changelog": {"uid": "c", "title": "t"}, "files": [{"url": "f", "name": "n"}]})");
    EXPECT_EQ(detail.header.uid, "c");
    ASSERT_EQ(detail.files.size(), 1u);
    EXPECT_EQ(detail.files[0].name, "n");
    EXPECT_EQ(detail.build.buildId, "0");

    const char* pageText =
        R"({"page": 1, "page_size": 20, "total": 1, "total_pages": 1,
            "games": [{"id": "g", "owner_user_id": "u", "name": "G", "description": null}]})";
    const json page = readAs<api::GamesPage>(pageText);
    // Compares two written forms, the first and the one made by reading it back, so each member
    // written must pass the second reading unchanged.
    EXPECT_EQ(json(page.get<api::GamesPage>()), page);

    // The numeric build identifier is already text after the first reading and stays "5", and the
    // null address is still unset at the end.
    const auto entry = roundTrip<api::ChangelogEntry>(
        R"({"uid": "c", "title": "t", "description": "d", "demo_url": null, "build_id": 5, "created_at": "2024"})");
    EXPECT_EQ(entry.description, "d");
    EXPECT_FALSE(entry.demoUrl);
    EXPECT_EQ(entry.buildId, "5");
    EXPECT_EQ(entry.createdAt, "2024");
}

}  // namespace
