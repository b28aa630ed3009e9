// Every record reader on arbitrary JSON. A reader either fills the record or
// throws the JSON library's exception; what a writer produced must always be
// readable again, and after one trip through writer and reader the written
// form no longer changes.
#include "FuzzTarget.h"

#include "api/Build.h"
#include "api/ChangelogDetail.h"
#include "api/ChangelogEntry.h"
#include "api/ChangelogItem.h"
#include "api/Game.h"
#include "api/GameFile.h"
#include "api/GameImage.h"
#include "api/GameOverview.h"
#include "api/GamesPage.h"
#include "api/LoginResponse.h"
#include "api/PublicAsset.h"
#include "api/PublicUser.h"
#include "api/TimezoneUpdateResult.h"
#include "api/UserSettings.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace fuzz_records {

namespace {

template <typename T>
void roundTrip(const nlohmann::json& input) {
    T record;
    try {
        record = input.get<T>();
    } catch (const nlohmann::json::exception&) {
        return;
    }
    const nlohmann::json first = record;
    nlohmann::json second;
    nlohmann::json third;
    try {
        second = first.get<T>();
        third = second.get<T>();
    } catch (const nlohmann::json::exception&) {
        std::abort();  // the written form must read back
    }
    if (second != third) {
        std::abort();
    }
}

template <typename T>
void readOnly(const nlohmann::json& input) {
    try {
        static_cast<void>(input.get<T>());
    } catch (const nlohmann::json::exception&) {
    }
}

}  // namespace

ORBALUNE_FUZZ_TARGET(records) {
    const auto input = nlohmann::json::parse(data, data + size, nullptr, false);
    if (input.is_discarded()) {
        return 0;
    }
    roundTrip<api::GamesPage>(input);
    roundTrip<api::GameOverview>(input);
    roundTrip<api::Game>(input);
    roundTrip<api::Build>(input);
    roundTrip<api::GameImage>(input);
    roundTrip<api::GameFile>(input);
    roundTrip<api::ChangelogEntry>(input);
    roundTrip<api::ChangelogItem>(input);
    roundTrip<api::ChangelogDetail>(input);
    roundTrip<api::UserSettings>(input);
    roundTrip<api::PublicUser>(input);
    roundTrip<api::PublicAsset>(input);
    readOnly<api::TimezoneUpdateResult>(input);
    readOnly<LoginResponse>(input);
    return 0;
}

}  // namespace fuzz_records
