#include "Catalogue.h"

#include "GameArchive.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>

namespace demo {
namespace {

using nlohmann::json;

struct SeedOwner {
    const char* id;
    const char* username;
    const char* displayName;
};

const SeedOwner kOwners[] = {
    {"u-1001", "aurora", "Aurora Studio"},          {"u-1002", "pixelforge", "Pixel Forge"},
    {"u-1003", "sakura-soft", "さくらソフト"},      {"u-1004", "nordlicht", "Nordlicht Spiele"},
    {"u-1005", "night owl", "Night Owl Dév 🦉"},
};

struct SeedEntry {
    const char* name;
    const char* type;
    const char* description;  // nullptr: the entry has none
    int descriptionBytes;     // 0: as written; otherwise cut or padded to this many bytes
};

// Names and descriptions in several scripts, some exactly around the 100-byte
// (cards) and 150-byte (changelog list) cut-offs, some with a multi-byte
// character across the cut.
const SeedEntry kEntries[] = {
    {"Starfall Odyssey", "game",
     "Chart a course through procedurally generated galaxies, trade with drifting stations and "
     "find the star that fell.",
     0},
    {"Café Déjà Vu", "game",
     "Run a little Parisian café where every customer has met you before: crème brûlée, "
     "croissants and a time loop that smells of espresso.",
     0},
    {"夜の森 — Forest at Night", "game",
     "夜の森を探検しよう。ホタルが道を照らし、フクロウが秘密をささやきます。"
     "森の奥には古い神社があります。",
     0},
    {"🚀 Rocket Garden", "game",
     "Grow rockets from seeds 🌱, water them with fuel ⛽ and launch them 🚀 to the moon 🌕 "
     "before the frost comes ❄️.",
     0},
    {"Северное сияние", "game",
     "Пройдите по льду к северному сиянию. Собирайте огни, стройте иглу и слушайте "
     "тишину Арктики.",
     0},
    {"Pixel Knights", "game",
     "Exactly one hundred bytes of description: pixel knights defend a pixel castle from "
     "pixel dragons.",
     100},
    {"Über Drift", "game",
     "One hundred and one bytes: drift through Alpine passes in a tiny car, über the "
     "clouds, past the cows.",
     101},
    {"星辰大海 Star Sea", "game",
     "驾驶你的小船穿越星辰大海，在每一颗星球上寻找失落的灯塔。Sail the sea of stars.", 0},
    {"한밤의 도시 Midnight City", "game",
     "한밤의 도시를 달리는 배달부가 되어 네온 불빛 아래 비밀을 찾아보세요. "
     "Deliver secrets at midnight.",
     0},
    {"Ωmega Protocol", "game",
     "Ένα παιχνίδι στρατηγικής: decode the Ωmega protocol before the satellites fall "
     "silent.",
     0},
    {"Tiny Tactics 👨‍👩‍👧‍👦🇯🇵", "game",
     "Ninety-nine bytes exactly: turn-based tactics on a chessboard the size of a "
     "postage stamp.",
     99},
    {"Lumière Lanes", "game",
     "A bowling game of light and shadow. One hundred and fifty bytes exactly, so the "
     "changelog list shows it whole and the card cuts it.",
     150},
    {"Ocean Drift", "game",
     "A raft, a gull and the open sea. One hundred and fifty-one bytes, one too many for "
     "the changelog list, which cuts it to 147 and adds dots.",
     151},
    {"Clockwork Hearts", "game",
     "Wind up clockwork creatures and help them find the hearts they lost; one hundred "
     "and forty-nine bytes of it in all.",
     149},
    {"مخبز الزنزانة v2", "game",
     "اخبز الخبز للمغامرين في أعمق زنزانة: خبز العجين المخمر للغيلان والكعك للتنين. "
     "Bake bread for adventurers in the deepest dungeon.",
     0},
    {"שליח הניאון 2.5", "game",
     "שליח אופניים בעיר גשומה של אורות ניאון, עם בלם אחד שעובד. Deliver parcels across a "
     "rain-soaked neon city.",
     0},
    {"ผจญภัยในป่าลึก Frostbite Falls", "game", nullptr, 0},
    {"Garden of Ünïcödé a͓͑͒", "game",
     "Ünïcödé flowers bloom in every script: ä ö ü ß é è ê ñ ç å ø æ œ — water them "
     "all and see what grows. ✿ ❀ ❁",
     0},
    {"Sakura Sprint 🌸", "game",
     "桜の花びらを集めながら走れ！A sprint through falling cherry blossoms 🌸🌸🌸 "
     "with ninja cats 🐱.",
     0},
    {"क्षितिज की यात्रा", "game",
     "विशाल रोबोटों को अब कोई नहीं चलाता। किसी को तो उनमें तेल डालना ही होगा। "
     "ภาษาไทยก็มีเช่นกัน Somebody still has to oil them.",
     0},
    {"The Long Quiet", "game", "", 0},
    {"Ascii Adventure", "game", "You are in a maze of twisty little passages, all alike. >_", 0},
    {"Paper Planes", "game", "Fold, throw, glide. A physics toy about paper planes over a sleeping town.", 0},
    {"Quantum Quilt", "game",
     "A puzzle game where every patch of the quilt is in two states until you look at "
     "it.",
     0},
    {"Lighthouse Keeper", "game",
     "Keep the light burning through a winter of storms on a rock far out at sea.", 0},
    {"Emoji Kart 🏎️💨", "game",
     "🏁 Race 🏎️ through 🍄 mushroom 🌈 rainbow 🌋 volcano tracks 🏆 and 🍌 "
     "avoid 🐢 shells 💥!",
     0},
    {"Orbital Orchard", "game",
     "Grow apples in zero gravity on a space station that spins a little too fast.", 0},
    {"Desert Signal", "game", "A radio signal from the middle of the desert repeats every night at 03:17.",
     0},
    {"Moth & Lantern", "game", "A moth, a lantern and a long night: a short story game about wanting things.",
     0},
    {"Zürich Zero", "game", "Ein Krimi in Zürich: solve the case before the last tram leaves Paradeplatz.",
     0},
    {"Low-Poly Forest Pack", "asset",
     "Two hundred low-poly trees, rocks and mushrooms, ready for any engine.", 0},
    {"Chiptune Sound Kit 🎵", "asset", "Sixty chiptune jingles, blips and explosions 🎵💥 in WAV and OGG.", 0},
    {"Pixel Font Collection", "asset", "Twelve pixel fonts with Latin, Greek and Cyrillic: Aa Ωω Жж.", 0},
    {"Sci-Fi UI Kit", "asset", "Panels, buttons and holographic frames for science-fiction interfaces.", 0},
    {"水彩テクスチャ Watercolour Textures", "asset",
     "手描きの水彩テクスチャ集。Hand-painted watercolour textures "
     "for backgrounds.",
     0},
    {"Dungeon Tileset", "asset", "A 16×16 dungeon tileset with walls, doors, traps and treasure.", 0},
    {"Character Portraits Vol. 1", "asset", "Forty painted character portraits with six expressions each.",
     0},
    {"Ambient Loops", "asset", "Seamless ambient loops: rain, wind, forest, city, spaceship hum.", 0},
    {"Skybox Bundle", "asset", nullptr, 0},
    {"Particle Effects Pack", "asset",
     "Fire, smoke, sparks, magic and snow particle effects. One hundred bytes "
     "exactly here.",
     100},
    {"Medieval Icons", "asset", "Five hundred medieval icons: swords, shields, potions, scrolls and crowns.",
     0},
    {"Voxel Vehicles", "asset", "Cars, trucks, boats and one very small submarine, all made of voxels.", 0},
    {"Cozy Interior Props", "asset", "Sofas, lamps, plants, cats. Everything a cozy room needs.", 0},
    {"Retro Shader Pack", "asset", "CRT, scanline, dithering and palette shaders for that 1989 look.", 0},
    {"Ñandú Animal Sprites", "asset",
     "Animales de Sudamérica: ñandú, carpincho, yaguareté y más, in pixel art.", 0},
    {"Hand-drawn Cursors", "asset", "Thirty hand-drawn mouse cursors, in three sizes.", 0},
    {"Spaceship Parts Kit", "asset", "Modular spaceship parts: hulls, wings, engines, cockpits, antennas.",
     0},
    {"Weather FX Kit", "asset", "Rain, snow, fog, lightning and rainbows as drop-in effects.", 0},
};

const char* kFormats[] = {"png", "jpg", "gif", "bmp", "tga"};
const int kGallerySizes[][2] = {{320, 180}, {640, 360},  {800, 600}, {1280, 720},
                                {512, 512}, {1024, 768}, {400, 300}};
const char* kOs[] = {"linux", "windows", "macos"};
const char* kArch[] = {"x86_64", "arm64"};
const char* kChannels[] = {"stable", "beta", "nightly"};
// The game with a newer build that the control endpoint publishes.
constexpr int kUpdatableEntry = 16;  // "Frostbite Falls"
// The asset whose first file is a real archive.
constexpr int kUnpackableAsset = 30;  // "Low-Poly Forest Pack"

std::string slug(const std::string& name) {
    std::string out;
    for (unsigned char c : name) {
        if (std::isalnum(c) && c < 0x80)
            out += static_cast<char>(std::tolower(c));
        else if (!out.empty() && out.back() != '-')
            out += '-';
    }
    while (!out.empty() && out.back() == '-') out.pop_back();
    while (!out.empty() && out.front() == '-') out.erase(0, 1);
    return out;
}

std::string imageName(const std::string& key, const std::string& what, int w, int h, const std::string& ext) {
    return key + "-" + what + "-" + std::to_string(w) + "x" + std::to_string(h) + "." + ext;
}

std::string isoDate(int dayOffset, int hour) {
    // Days counted from 2024-01-01; months approximated as 28 days keeps dates valid.
    int month = 1 + (dayOffset / 28) % 12;
    int year = 2024 + dayOffset / (28 * 12);
    int day = 1 + dayOffset % 28;
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:00Z", year, month, day, hour % 24,
                  (dayOffset * 7) % 60);
    return text;
}

json changelogItems(int gameIndex, int entryIndex) {
    static const char* kinds[] = {"added", "changed", "fixed", "removed"};
    static const char* texts[][3] = {
        {"A new level in the northern mountains", "Photo mode", "Controller rumble"},
        {"Faster loading of saved games", "Rebalanced the second boss", "New title music"},
        {"Crash when pausing during a cutscene", "Typo in the credits: « Équipe »", "Sound stutter on Linux"},
        {"The old tutorial", "Support for 32-bit Windows", "The debug overlay"},
    };
    json items = json::array();
    const int count = 2 + (gameIndex + entryIndex) % 6;
    for (int i = 0; i < count; ++i) {
        const int kind = (i + entryIndex) % 4;
        items.push_back({{"type", kinds[kind]}, {"description", texts[kind][(i + gameIndex) % 3]}});
    }
    if (entryIndex == 1)
        items.push_back({{"type", "security"}, {"description", "Hardened the save file reader"}});
    if (entryIndex == 2)
        items.push_back({{"type", "Added"}, {"description", "An item of a kind the client ignores"}});
    if (gameIndex % 5 == 0 && entryIndex == 0)
        items.push_back({{"type", "fixed"}, {"description", "日本語の字幕を修正 🐛"}});
    return items;
}

std::string urlEncodeSegment(const std::string& s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) && c < 0x80)
            out += static_cast<char>(c);
        else if (c == '-' || c == '_' || c == '.' || c == '~')
            out += static_cast<char>(c);
        else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

bool startsWithByte(const std::string& s, size_t i) {
    return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

const json& memberOr(const json& j, const char* key, const json& fallback) {
    auto it = j.find(key);
    return it == j.end() ? fallback : *it;
}

}  // namespace

std::string fitToBytes(const std::string& text, size_t bytes) {
    static const std::string filler =
        " The quick brown fox jumps over the lazy dog while the demo service pads this text to its length.";
    std::string out = text;
    if (out.size() > bytes) {
        size_t cut = bytes;
        while (cut > 0 && !startsWithByte(out, cut)) --cut;
        out.resize(cut);
    }
    size_t f = 0;
    while (out.size() < bytes) {
        out += filler[f % filler.size()];
        ++f;
    }
    return out;
}

std::string foldCase(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out += static_cast<char>(std::tolower(c));
        } else if (c == 0xC3 && i + 1 < text.size()) {
            // Latin-1: U+00C0..U+00DE (but not U+00D7) fold by adding 0x20.
            unsigned char d = static_cast<unsigned char>(text[i + 1]);
            if (d >= 0x80 && d <= 0x9E && d != 0x97) d = static_cast<unsigned char>(d + 0x20);
            out += static_cast<char>(c);
            out += static_cast<char>(d);
            ++i;
        } else if ((c == 0xCE || c == 0xD0) && i + 1 < text.size()) {
            // Greek U+0391..U+03A9 and Cyrillic U+0410..U+042F.
            unsigned char d = static_cast<unsigned char>(text[i + 1]);
            if (c == 0xCE && d >= 0x91 && d <= 0x9F)
                out += {static_cast<char>(0xCE), static_cast<char>(d + 0x20)};
            else if (c == 0xCE && d >= 0xA0 && d <= 0xA9)
                out += {static_cast<char>(0xCF), static_cast<char>(d - 0x20)};
            else if (c == 0xD0 && d >= 0x90 && d <= 0x9F)
                out += {static_cast<char>(0xD0), static_cast<char>(d + 0x20)};
            else if (c == 0xD0 && d >= 0xA0 && d <= 0xAF)
                out += {static_cast<char>(0xD1), static_cast<char>(d - 0x20)};
            else
                out += {static_cast<char>(c), static_cast<char>(d)};
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

Catalogue::Catalogue(json s) : source(std::move(s)) {
    for (auto& e : source["entries"]) {
        if (!e.contains("builds")) continue;
        for (auto& b : e["builds"]) {
            if (!b.contains("files") || !b["files"].is_array()) continue;
            for (auto& f : b["files"]) {
                // A file on disk served as the build's archive (measurements
                // with a large build).
                if (f.contains("archive_file") && f["archive_file"].is_string() && f.contains("name")) {
                    std::ifstream in(f["archive_file"].get<std::string>(), std::ios::binary);
                    if (!in) continue;
                    auto bytes = std::make_shared<const std::string>(std::istreambuf_iterator<char>(in),
                                                                     std::istreambuf_iterator<char>());
                    f["size"] = static_cast<int64_t>(bytes->size());
                    archives[e["id"].get<std::string>() + "/" + b["key"].get<std::string>() + "/" +
                             f["name"].get<std::string>()] = std::move(bytes);
                    continue;
                }
                if (!f.contains("archive") || !f["archive"].is_number_integer() || !f.contains("name"))
                    continue;
                const int kind = f["archive"].get<int>();
                if (kind < 0 || kind > 3) continue;
                auto bytes = std::make_shared<const std::string>(
                    makeGameArchive(static_cast<GameArchiveKind>(kind), b.value("version", "")));
                f["size"] = static_cast<int64_t>(bytes->size());
                archives[e["id"].get<std::string>() + "/" + b["key"].get<std::string>() + "/" +
                         f["name"].get<std::string>()] = std::move(bytes);
            }
        }
    }
}

json Catalogue::visibleBuilds(const json& entry) const {
    json builds = json::array();
    const bool all = published->load();
    for (const auto& b : memberOr(entry, "builds", json::array())) {
        if (all || !b.value("unpublished", false)) builds.push_back(b);
    }
    return builds;
}

std::shared_ptr<const std::string> Catalogue::archive(const std::string& entryId, const std::string& build,
                                                      const std::string& fileName) const {
    const auto found = archives.find(entryId + "/" + build + "/" + fileName);
    return found == archives.end() ? nullptr : found->second;
}

size_t Catalogue::publishPending() {
    published->store(true);
    size_t count = 0;
    for (const auto& e : source["entries"]) {
        for (const auto& b : memberOr(e, "builds", json::array()))
            count += b.value("unpublished", false) ? 1 : 0;
    }
    return count;
}

size_t Catalogue::entryCount() const { return source.at("entries").size(); }

Catalogue Catalogue::seeded() {
    json users = json::array();
    for (const auto& o : kOwners) {
        users.push_back({{"id", o.id},
                         {"username", o.username},
                         {"display_name", o.displayName},
                         {"avatar", imageName("avatar-" + slug(o.username), "face", 128, 128, "png")}});
    }
    json entries = json::array();
    const int count = static_cast<int>(sizeof kEntries / sizeof kEntries[0]);
    for (int i = 0; i < count; ++i) {
        const SeedEntry& seed = kEntries[i];
        const bool game = std::string(seed.type) == "game";
        std::string key(1, game ? 'g' : 'a');
        if (i + 1 < 10) key += '0';
        key += std::to_string(i + 1);
        json e;
        e["id"] = (game ? "game-" : "asset-") + std::to_string(1000 + i);
        const std::string vanity = slug(seed.name);
        if (i % 3 != 2 && !vanity.empty()) e["vanity_name"] = vanity;
        e["owner"] = kOwners[i % 5].id;
        e["type"] = seed.type;
        e["name"] = seed.name;
        if (seed.description) {
            e["description"] = seed.descriptionBytes
                                   ? fitToBytes(seed.description, static_cast<size_t>(seed.descriptionBytes))
                                   : std::string(seed.description);
        }
        e["style"] = i % 4;

        // Images: a thumbnail for all but one asset, a cover for games (some
        // without), and zero to eight gallery images of every format.
        if (i != 38) e["thumbnail"] = imageName(key, "thumb", 256, 256, kFormats[(i / 4) % 5]);
        if (game && i % 7 != 6) e["cover"] = imageName(key, "cover", 960, 540, i % 2 ? "png" : "jpg");
        json gallery = json::array();
        const int shots = game ? i % 9 : i % 3;
        for (int s = 0; s < shots; ++s) {
            const auto& size = kGallerySizes[(i + s) % 7];
            std::string ext = kFormats[(i + s) % 5];
            gallery.push_back(
                {{"image", imageName(key, "shot" + std::to_string(s + 1), size[0], size[1], ext)},
                 {"alt", std::string(seed.name) + " — screenshot " + std::to_string(s + 1)}});
        }
        if (i == 0) {
            gallery.push_back(
                {{"image", imageName(key, "panorama", 3840, 2160, "jpg")}, {"alt", "A large panorama"}});
        }
        e["gallery"] = gallery;

        // Builds, newest first, each with its files.
        json builds = json::array();
        const int buildCount = game ? 1 + i % 3 : 1;
        for (int b = buildCount; b >= 1; --b) {
            json build;
            std::string buildKey(1, 'b');
            buildKey += std::to_string(100 * (i + 1) + b);
            build["key"] = buildKey;
            build["number"] = 100 * (i + 1) + b;
            build["version"] = (game ? "1." : "2.") + std::to_string(b - 1) + "." + std::to_string(i % 4);
            build["os"] = kOs[(i + b) % 3];
            build["arch"] = kArch[(i + b) % 2];
            build["channel"] = kChannels[(buildCount - b) % 3];
            build["build_type"] = b == buildCount ? "release" : "archive";
            if (!(i % 6 == 5 && b == 1)) build["created_at"] = isoDate(i * 9 + b * 31, 8 + b);
            json files = json::array();
            const std::string base = slug(seed.name).empty() ? key : slug(seed.name);
            const int fileCount = 1 + (i + b) % 3;
            for (int f = 0; f < fileCount; ++f) {
                json file;
                static const char* suffixes[] = {".tar.gz", ".zip", "-manual.pdf"};
                file["name"] = base + "-" + build["version"].get<std::string>() + suffixes[f];
                file["os"] = build["os"];
                file["arch"] = build["arch"];
                static const int64_t sizes[] = {1572864, 734003, 5242880, 10485760, 123456, 3145728, 999};
                if (f == 0 && game && build["os"] == "linux") {
                    // A playable build; its size is the archive's.
                    file["archive"] = (i + 2) % 3;
                } else if (f == 0 && i == kUnpackableAsset) {
                    // An asset pack that unpacks: data files, nothing to run.
                    file["archive"] = static_cast<int>(GameArchiveKind::AssetPack);
                } else if ((i + f + b) % 5 != 4) {
                    file["size"] = sizes[(i + f + b) % 7];
                }
                files.push_back(file);
            }
            build["files"] = files;
            builds.push_back(build);
        }
        if (i == kUpdatableEntry) {
            // A newer build, kept back until the control endpoint publishes it.
            json newer = builds[0];
            const int number = builds[0]["number"].get<int>() + 1;
            newer["key"] = "b" + std::to_string(number);
            newer["number"] = number;
            newer["version"] = "1." + std::to_string(buildCount) + ".0";
            newer["unpublished"] = true;
            newer["build_type"] = "release";
            const std::string base = slug(seed.name).empty() ? key : slug(seed.name);
            const std::string oldStem = base + "-" + builds[0]["version"].get<std::string>();
            for (auto& file : newer["files"]) {
                const std::string name = file["name"].get<std::string>();
                file["name"] = base + "-" + newer["version"].get<std::string>() + name.substr(oldStem.size());
            }
            builds.insert(builds.begin(), newer);
        }
        e["builds"] = builds;

        // Changelog entries, deliberately out of date order, some undated.
        json changelog = json::array();
        const int changeCount = game ? 3 + i % 3 : i % 3;
        for (int c = 0; c < changeCount; ++c) {
            json entry;
            entry["uid"] = key + "-c" + std::to_string(c + 1);
            entry["title"] = (c == 1 ? "Patch " : "Update ") + std::to_string(c + 1) + ": " +
                             (c % 2 ? "Smoother frames and fewer bugs" : "New things to find");
            static const char* descriptions[] = {
                "Bug fixes and small improvements.",
                "A long description for the changelog list: the list cuts at one hundred and fifty bytes and "
                "the "
                "overview tab cuts at one hundred bytes, so this one is cut in both places.",
                "Beschreibung auf Deutsch: Größere Änderungen an der Benutzeroberfläche. "
                "العربية: إصلاح الأخطاء في الإصدار 2.1 ✅ עברית: תיקוני באגים.",
                "中文说明：修复了若干问题，并改进了性能。日本語：バグを修正しました。한국어: 버그 수정.",
                "Exactly one hundred and fifty bytes of changelog text, shown whole in the list of entries.",
            };
            std::string d = descriptions[(i + c) % 5];
            if ((i + c) % 5 == 4) d = fitToBytes(d, 150);
            if (c != 2 || i % 2) entry["description"] = d;
            if ((i + c) % 3 == 0) entry["demo_url"] = "/demo/" + key + "/" + std::to_string(c + 1);
            if ((i + c) % 4 == 1) entry["demo_url"] = "";
            const int buildIndex = std::min(c, buildCount - 1);
            entry["build"] = builds[static_cast<size_t>(buildIndex)]["key"];
            // Out of order: 2nd entry newest, one entry undated.
            static const int dayOffsets[] = {40, 95, 10, 0, 70};
            if (c != 3) entry["created_at"] = isoDate(i * 9 + dayOffsets[c], 12);
            entry["items"] = changelogItems(i, c);
            changelog.push_back(entry);
        }
        e["changelog"] = changelog;
        entries.push_back(e);
    }
    return Catalogue(json{{"users", users}, {"entries", entries}});
}

Catalogue Catalogue::fromJson(const json& source) {
    if (!source.is_object() || !source.contains("users") || !source["users"].is_array() ||
        !source.contains("entries") || !source["entries"].is_array()) {
        throw std::runtime_error("the data needs \"users\" and \"entries\" arrays");
    }
    std::set<std::string> userIds;
    for (const auto& u : source["users"]) {
        for (const char* k : {"id", "username", "display_name", "avatar"}) {
            if (!u.contains(k) || !u[k].is_string())
                throw std::runtime_error(std::string("a user lacks \"") + k + "\"");
        }
        userIds.insert(u["id"].get<std::string>());
    }
    for (const auto& e : source["entries"]) {
        for (const char* k : {"id", "owner", "type", "name"}) {
            if (!e.contains(k) || !e[k].is_string())
                throw std::runtime_error(std::string("an entry lacks \"") + k + "\"");
        }
        if (!userIds.count(e["owner"].get<std::string>())) {
            throw std::runtime_error("the entry " + e["id"].get<std::string>() + " names an unknown owner");
        }
        for (const char* k : {"gallery", "builds", "changelog"}) {
            if (e.contains(k) && !e[k].is_array())
                throw std::runtime_error(std::string("\"") + k + "\" must be an array");
        }
        for (const auto& b : memberOr(e, "builds", json::array())) {
            if (!b.contains("key") || !b["key"].is_string() || !b.contains("version")) {
                throw std::runtime_error("a build lacks \"key\" or \"version\"");
            }
        }
    }
    return Catalogue(source);
}

const json* Catalogue::findUser(const std::string& user) const {
    for (const auto& u : source["users"]) {
        if (u["username"] == user || u["id"] == user) return &u;
    }
    return nullptr;
}

const json* Catalogue::findEntry(const std::string& user, const std::string& game) const {
    const json* owner = findUser(user);
    if (!owner) return nullptr;
    for (const auto& e : source["entries"]) {
        if (e["owner"] != (*owner)["id"]) continue;
        if (e["id"] == game || (e.contains("vanity_name") && e["vanity_name"] == game)) return &e;
    }
    return nullptr;
}

namespace {

json imageUrlOrNull(const std::string& base, const json& entry, const char* key) {
    if (!entry.contains(key) || !entry[key].is_string()) return nullptr;
    return base + "/images/" + entry[key].get<std::string>();
}

std::string publicId(const json& e) {
    return e.contains("vanity_name") ? e["vanity_name"].get<std::string>() : e["id"].get<std::string>();
}

json listItem(const std::string& base, const json& e, const json& owner) {
    const int style = e.value("style", 0);
    json item;
    json thumbnail = imageUrlOrNull(base, e, "thumbnail");
    json description = e.contains("description") ? e["description"] : json(nullptr);
    switch (style) {
        case 1:  // the alternative keys
            item = {{"id", e["id"]},           {"owner_user_id", owner["id"]},
                    {"name", e["name"]},       {"description", description},
                    {"asset_type", e["type"]}, {"cover_image_url", thumbnail}};
            if (e.contains("vanity_name")) item["vanity_name"] = e["vanity_name"];
            break;
        case 2:  // nulls where the reader falls back to the other key
            item = {{"id", publicId(e)},           {"vanity_name", nullptr},
                    {"user_id", owner["id"]},      {"username", owner["username"]},
                    {"name", e["name"]},           {"description", description},
                    {"type", e["type"]},           {"thumbnail", nullptr},
                    {"cover_image_url", thumbnail}};
            break;
        case 3:  // no user name: the client puts the owner's id in the path
            item = {{"id", publicId(e)}, {"user_id", owner["id"]}, {"username", nullptr},
                    {"name", e["name"]}, {"type", e["type"]},      {"thumbnail", thumbnail}};
            if (!description.is_null()) item["description"] = description;
            break;
        default:
            item = {{"id", publicId(e)},     {"user_id", owner["id"]},     {"username", owner["username"]},
                    {"name", e["name"]},     {"description", description}, {"type", e["type"]},
                    {"thumbnail", thumbnail}};
    }
    return item;
}

json buildJson(const json& b, int style) {
    json out = {{"version", b["version"]}};
    for (const char* k : {"os", "arch", "channel", "build_type", "created_at"}) {
        if (b.contains(k)) out[k] = b[k];
    }
    switch (style) {
        case 1:
            out["id"] = b.value("number", 0);
            break;  // numeric id only
        case 2:
            out["uid"] = b["key"];
            out["build_id"] = b.value("number", 0);
            break;  // uid wins
        case 3:
            out["build_id"] = b.value("number", 0);
            break;  // numeric build_id
        default:
            out["build_id"] = b["key"];
    }
    if (!b.contains("created_at")) out["created_at"] = nullptr;
    return out;
}

json fileJson(const std::string& base, const json& e, const json& b, const json& f, int style) {
    const std::string url = base + "/files/" + urlEncodeSegment(e["id"].get<std::string>()) + "/" +
                            urlEncodeSegment(b["key"].get<std::string>()) + "/" +
                            urlEncodeSegment(f["name"].get<std::string>());
    json out;
    if (style == 1 || style == 3) {
        out = {{"cdn_url", url},
               {"filename", f["name"]},
               {"os", f.value("os", "")},
               {"arch", f.value("arch", "")}};
        if (style == 3) out["url"] = base + "/files/not-this-one";  // cdn_url takes precedence
    } else {
        out = {{"url", url},
               {"name", f["name"]},
               {"type", f.value("os", "")},
               {"os", f.value("os", "")},
               {"arch", f.value("arch", "")}};
        if (style == 2) out["cdn_url"] = nullptr;
    }
    out["channel"] = b.value("channel", "");
    out["build_id"] = b["key"];
    out["size"] = f.contains("size") ? f["size"] : json(nullptr);
    if (!f.contains("size") && style == 1) out.erase("size");
    return out;
}

json changelogEntryJson(const std::string& base, const json& c, const json& builds, int style) {
    json out = {{"uid", c["uid"]}, {"title", c["title"]}};
    if (c.contains("description"))
        out["description"] = c["description"];
    else if (style == 2)
        out["description"] = nullptr;
    if (c.contains("demo_url") && c["demo_url"].is_string()) {
        // Paths are served here; an empty text stays empty.
        const std::string url = c["demo_url"].get<std::string>();
        out["demo_url"] = !url.empty() && url[0] == '/' ? base + url : url;
    }
    if (c.contains("created_at"))
        out["created_at"] = c["created_at"];
    else if (style % 2 == 0)
        out["created_at"] = nullptr;
    for (const auto& b : builds) {
        if (b["key"] == c.value("build", ""))
            out["build_id"] = style == 0 ? b["key"] : json(b.value("number", 0));
    }
    return out;
}

}  // namespace

json Catalogue::gamesPage(const std::string& base, const std::string& search, const std::string& type,
                          int page, int pageSize) const {
    const std::string needle = foldCase(search);
    std::vector<const json*> matches;
    for (const auto& e : source["entries"]) {
        if (!type.empty() && e["type"] != type) continue;
        if (!needle.empty()) {
            const bool inName = foldCase(e["name"].get<std::string>()).find(needle) != std::string::npos;
            const bool inDescription =
                e.contains("description") && e["description"].is_string() &&
                foldCase(e["description"].get<std::string>()).find(needle) != std::string::npos;
            if (!inName && !inDescription) continue;
        }
        matches.push_back(&e);
    }
    const int total = static_cast<int>(matches.size());
    const int totalPages = (total + pageSize - 1) / pageSize;
    json games = json::array();
    const int64_t first = static_cast<int64_t>(page - 1) * pageSize;
    for (int64_t i = first; i < total && i < first + pageSize; ++i) {
        const json& e = *matches[static_cast<size_t>(i)];
        games.push_back(listItem(base, e, *findUser(e["owner"].get<std::string>())));
    }
    return {{"page", page},
            {"page_size", pageSize},
            {"total", total},
            {"total_pages", totalPages},
            {"games", games}};
}

std::optional<json> Catalogue::overview(const std::string& base, const std::string& user,
                                        const std::string& game) const {
    const json* found = findEntry(user, game);
    if (!found) return std::nullopt;
    const json& e = *found;
    const int style = e.value("style", 0);
    json asset = {{"name", e["name"]},
                  {"description", e.contains("description") ? e["description"] : json(nullptr)},
                  {"thumbnail", imageUrlOrNull(base, e, "thumbnail")},
                  {"cover_image", imageUrlOrNull(base, e, "cover")}};
    switch (style) {
        case 1:
            asset["uid"] = e["id"];
            asset["id"] = "ignored-" + e["id"].get<std::string>();
            break;
        case 2:
            asset["uid"] = nullptr;
            asset["vanity_name"] = publicId(e);
            asset["id"] = e["id"];
            break;
        default:
            asset["id"] = publicId(e);
    }
    json out = {{"asset", asset}};

    const json builds = visibleBuilds(e);
    json buildList = json::array();
    for (const auto& b : builds) buildList.push_back(buildJson(b, style));
    if (style == 1 && !buildList.empty()) {
        out["build"] = buildList[0];
    } else if (style == 2 && !buildList.empty()) {
        out["builds"] = json::array();
        out["newest_build"] = buildList[0];
    } else {
        out["builds"] = buildList;
    }

    json images = json::array();
    for (const auto& g : memberOr(e, "gallery", json::array())) {
        const auto spec = image(g.value("image", ""));
        json img = {{"url", base + "/images/" + g.value("image", "")}};
        if (g.contains("alt")) img["alt"] = g["alt"];
        if (spec && style != 3) {
            img["width"] = spec->width;
            img["height"] = spec->height;
        }
        images.push_back(img);
    }
    out["images"] = images;

    json files = json::array();
    if (!builds.empty()) {
        for (const auto& f : memberOr(builds[0], "files", json::array()))
            files.push_back(fileJson(base, e, builds[0], f, style));
    }
    out["files"] = files;

    json changelog = json::array();
    for (const auto& c : memberOr(e, "changelog", json::array()))
        changelog.push_back(changelogEntryJson(base, c, builds, style));
    out["changelog"] = changelog;
    return out;
}

std::optional<json> Catalogue::changelog(const std::string& base, const std::string& user,
                                         const std::string& game) const {
    const json* found = findEntry(user, game);
    if (!found) return std::nullopt;
    const json& builds = memberOr(*found, "builds", json::array());
    json out = json::array();
    for (const auto& c : memberOr(*found, "changelog", json::array())) {
        out.push_back(changelogEntryJson(base, c, builds, found->value("style", 0)));
    }
    return out;
}

std::optional<json> Catalogue::changelogDetail(const std::string& base, const std::string& user,
                                               const std::string& game, const std::string& entry) const {
    const json* found = findEntry(user, game);
    if (!found) return std::nullopt;
    const json& e = *found;
    const int style = e.value("style", 0);
    const json& builds = memberOr(e, "builds", json::array());
    for (const auto& c : memberOr(e, "changelog", json::array())) {
        if (c["uid"] != entry) continue;
        json out;
        out[style % 2 ? "changelog" : "header"] = changelogEntryJson(base, c, builds, style);
        out["items"] = memberOr(c, "items", json::array());
        json files = json::array();
        for (const auto& b : builds) {
            if (b["key"] != c.value("build", "")) continue;
            out["build"] = buildJson(b, style);
            for (const auto& f : memberOr(b, "files", json::array()))
                files.push_back(fileJson(base, e, b, f, style));
        }
        out[style % 2 ? "build_files" : "files"] = files;
        return out;
    }
    return std::nullopt;
}

std::optional<json> Catalogue::publicUser(const std::string& base, const std::string& user) const {
    const json* owner = findUser(user);
    if (!owner) return std::nullopt;
    json assets = json::array();
    for (const auto& e : source["entries"]) {
        if (e["owner"] == (*owner)["id"]) assets.push_back(listItem(base, e, *owner));
    }
    return json{{"id", (*owner)["id"]},
                {"username", (*owner)["username"]},
                {"display_name", (*owner)["display_name"]},
                {"avatar", base + "/images/" + (*owner)["avatar"].get<std::string>()},
                {"public_assets", assets}};
}

std::optional<ImageSpec> Catalogue::image(const std::string& name) const {
    // "<key>-<width>x<height>.<ext>", the key of [a-z0-9-], sizes of one to four digits.
    const size_t dot = name.rfind('.'), dash = name.rfind('-', dot);
    if (dot == std::string::npos || dash == std::string::npos || dash == 0) return std::nullopt;
    const std::string extension = name.substr(dot + 1), size = name.substr(dash + 1, dot - dash - 1);
    if (extension != "png" && extension != "jpg" && extension != "gif" && extension != "bmp" &&
        extension != "tga") {
        return std::nullopt;
    }
    for (size_t i = 0; i < dash; ++i) {
        const char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return std::nullopt;
    }
    const size_t x = size.find('x');
    auto digits = [](const std::string& t) {
        return !t.empty() && t.size() <= 4 && t.find_first_not_of("0123456789") == std::string::npos;
    };
    if (x == std::string::npos || !digits(size.substr(0, x)) || !digits(size.substr(x + 1)))
        return std::nullopt;
    bool known = false;
    for (const auto& u : source["users"]) known = known || u["avatar"] == name;
    for (const auto& e : source["entries"]) {
        if (known) break;
        known = e.value("thumbnail", "") == name || e.value("cover", "") == name;
        for (const auto& g : memberOr(e, "gallery", json::array()))
            known = known || g.value("image", "") == name;
    }
    if (!known && !extraImages.count(name)) return std::nullopt;
    ImageSpec spec{name, std::stoi(size.substr(0, x)), std::stoi(size.substr(x + 1)), extension};
    if (spec.width < 1 || spec.height < 1) return std::nullopt;
    return spec;
}

std::optional<int64_t> Catalogue::fileSize(const std::string& entryId, const std::string& build,
                                           const std::string& fileName) const {
    for (const auto& e : source["entries"]) {
        if (e["id"] != entryId) continue;
        for (const auto& b : memberOr(e, "builds", json::array())) {
            if (b["key"] != build) continue;
            for (const auto& f : memberOr(b, "files", json::array())) {
                if (f.value("name", "") != fileName) continue;
                return f.contains("size") && f["size"].is_number_integer() ? f["size"].get<int64_t>()
                                                                           : kUnlistedFileSize;
            }
        }
    }
    return std::nullopt;
}

}  // namespace demo
