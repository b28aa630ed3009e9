// One changelog entry with its items, its build and that build's files. Files
// are written under "build_files" and the entry under "header".
#pragma once

#include "api/Build.h"
#include "api/ChangelogEntry.h"
#include "api/ChangelogItem.h"
#include "api/GameFile.h"

#include <nlohmann/json_fwd.hpp>

#include <vector>

namespace api {

struct ChangelogDetail {
    ChangelogEntry header;
    std::vector<ChangelogItem> items;
    Build build;
    std::vector<GameFile> files;
};

void from_json(const nlohmann::json& j, ChangelogDetail& detail);
void to_json(nlohmann::json& j, const ChangelogDetail& detail);

}  // namespace api
