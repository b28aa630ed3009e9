/*
 * Assembles a changelog detail from nested records, each read by its own conversion, and writes it
 * back under one fixed set of keys. An exception in any nested record ends the whole read before
 * the caller's detail is touched.
 */
#include "api/ChangelogDetail.h"

#include "api/JsonFields.h"

namespace api {

using namespace jsonfields;

void from_json(const nlohmann::json& j, ChangelogDetail& detail) {
    ChangelogDetail read;
    // The first key that is present decides: a "header" of the wrong shape throws instead of
    // falling back to "changelog".
    if (const auto* header = present(j, "header")) {
        read.header = header->get<ChangelogEntry>();
    } else if (const auto* changelog = present(j, "changelog")) {
        read.header = changelog->get<ChangelogEntry>();
    }
    if (const auto* items = presentArray(j, "items")) {
        read.items = items->get<std::vector<ChangelogItem>>();
    }
    if (const auto* build = present(j, "build")) {
        read.build = build->get<Build>();
    }
    // An empty "files" array still wins over "build_files"; a "files" that is not an array is
    // passed over.
    if (const auto* files = presentArray(j, "files")) {
        read.files = files->get<std::vector<GameFile>>();
    } else if (const auto* buildFiles = presentArray(j, "build_files")) {
        read.files = buildFiles->get<std::vector<GameFile>>();
    }
    detail = std::move(read);
}

void to_json(nlohmann::json& j, const ChangelogDetail& detail) {
    j = nlohmann::json{{"header", detail.header},
                       {"items", detail.items},
                       {"build", detail.build},
                       {"build_files", detail.files}};
}

}  // namespace api
