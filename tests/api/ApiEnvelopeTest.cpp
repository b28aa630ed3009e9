// Reading the response envelope and its error object, and the default error
// for an HTTP status.
#include "api/ApiEnvelope.h"
#include "api/ChangelogEntry.h"
#include "api/GamesPage.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using nlohmann::json;

// The payload type is plain JSON, so one table can hold any data. Its default is null, which is
// why the failure rows expect nullptr even where the body carries data.
TEST(ApiEnvelopeTest, ReadsSuccessAndFailureForms) {
    struct Case {
        const char* body;
        bool success;
        json data;
        bool hasError;
        int code;
        const char* message;
    };
    // Error codes are converted from any number or boolean. Fractions are cut toward zero, so 4.9
    // gives 4 and -7.9 gives -7, while true gives 1. A null or missing error leaves the envelope
    // without one.
    const Case cases[] = {
        // An "error" beside success is ignored.
        {R"({"success": true, "data": {"a": 1}, "error": {"code": 1, "message": "x"}})", true, json{{"a", 1}},
         false, 0, ""},
        {R"({"success": true, "data": null})", true, nullptr, false, 0, ""},
        {R"({"success": false, "error": null})", false, nullptr, false, 0, ""},
        {R"({"success": false})", false, nullptr, false, 0, ""},
        // data is not read on failure.
        {R"({"success": false, "data": [1], "error": {"code": 4040, "message": "Gone"}})", false, nullptr,
         true, 4040, "Gone"},
        {R"({"success": false, "error": {"code": 4.9, "message": "m"}})", false, nullptr, true, 4, "m"},
        {R"({"success": false, "error": {"code": -7.9, "message": "m"}})", false, nullptr, true, -7, "m"},
        {R"({"success": false, "error": {"code": true, "message": "m"}})", false, nullptr, true, 1, "m"},
        // A floating code beyond int is limited, not undefined.
        {R"({"success": false, "error": {"code": 1e300, "message": "m"}})", false, nullptr, true, 2147483647,
         "m"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto envelope = json::parse(c.body).get<api::ApiEnvelope<json>>();
        EXPECT_EQ(envelope.success, c.success);
        EXPECT_EQ(envelope.data, c.data);
        // The test must stop here on a mismatch, because the checks below dereference the error.
        ASSERT_EQ(envelope.error.has_value(), c.hasError);
        if (c.hasError) {
            EXPECT_EQ(envelope.error->code, c.code);
            EXPECT_EQ(envelope.error->message, c.message);
        }
    }
}

// A successful envelope must have a data key, although its value may be null as the test above
// shows. A failed one may lack its error, but an error that is present needs both code and
// message.
TEST(ApiEnvelopeTest, MalformedEnvelopesRaiseTheLibrarysErrors) {
    struct Case {
        const char* body;
        int id;            // the JSON library's exception id
        const char* text;  // part of its message
    };
    const Case cases[] = {
        {R"({"data": {}})", 403, "key 'success' not found"},
        {R"({"success": "true", "data": {}})", 302, "type must be boolean, but is string"},
        {R"({"success": 1, "data": {}})", 302, "type must be boolean, but is number"},
        {R"([true])", 304, "cannot use at() with array"},
        {R"({"success": true})", 403, "key 'data' not found"},
        {R"({"success": false, "error": {"code": 12}})", 403, "key 'message' not found"},
        {R"({"success": false, "error": {"code": "12", "message": "m"}})", 302,
         "type must be number, but is string"},
        {R"({"success": false, "error": {"code": 1, "message": 2}})", 302,
         "type must be string, but is number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        try {
            json::parse(c.body).get<api::ApiEnvelope<json>>();
            // Reached only when the conversion did not throw, which would otherwise let the case
            // pass unnoticed.
            ADD_FAILURE() << "no exception";
        } catch (const json::exception& e) {
            EXPECT_EQ(e.id, c.id);
            // The library puts its own prefix with the exception id before the text, so only a
            // part is matched.
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
    }
}

TEST(ApiEnvelopeTest, PayloadIsReadWithItsOwnConversion) {
    const auto entries = json::parse(R"({"success": true, "data": [{"uid": "u1", "title": "First"}]})")
                             .get<api::ApiEnvelope<std::vector<api::ChangelogEntry>>>();
    ASSERT_TRUE(entries.success);
    ASSERT_EQ(entries.data.size(), 1u);
    EXPECT_EQ(entries.data[0].title, "First");

    // An object where a list is expected must raise the library's own type error. Any other
    // exception type would leave this handler and fail the test.
    try {
        json::parse(R"({"success": true, "data": {"uid": "u1"}})")
            .get<api::ApiEnvelope<std::vector<api::ChangelogEntry>>>();
        ADD_FAILURE() << "no exception";
    } catch (const json::type_error& e) {
        EXPECT_NE(std::string(e.what()).find("type must be array, but is object"), std::string::npos)
            << e.what();
    }

    // A failed envelope keeps the default payload.
    const auto failed = json::parse(R"({"success": false})").get<api::ApiEnvelope<api::GamesPage>>();
    EXPECT_EQ(failed.data.page, 0);
    EXPECT_TRUE(failed.data.games.empty());
}

// The error starts as 4000 with "Bad request". The reader stores code 12 before the missing
// message throws, so the new code ends up beside the old text. Looking up both keys before
// assigning would leave 4000 and fail this test.
TEST(ApiEnvelopeTest, ErrorReadingAssignsCodeBeforeMessage) {
    api::ApiError error = api::errorFromHttpStatus(400);
    EXPECT_THROW(api::from_json(json::parse(R"({"code": 12})"), error), json::out_of_range);
    EXPECT_EQ(error.code, 12);
    EXPECT_EQ(error.message, "Bad request");
}

TEST(ApiEnvelopeTest, MakeErrorEnvelopeHasDefaultPayload) {
    const auto envelope = api::makeErrorEnvelope<json>(7001, "Empty response body");
    EXPECT_FALSE(envelope.success);
    // Null is the default of the JSON payload type, not something the caller passed in.
    EXPECT_TRUE(envelope.data.is_null());
    ASSERT_TRUE(envelope.error);
    EXPECT_EQ(envelope.error->code, 7001);
    EXPECT_EQ(envelope.error->message, "Empty response body");
}

// Seven statuses have codes of their own that follow no formula, such as 404 giving 4002. The rest
// get the status times ten and a generic text: 418 gives 4180 and 504 gives 5040. The 301 row
// shows that the fallback is not limited to error statuses.
TEST(ApiEnvelopeTest, DefaultErrorForHttpStatus) {
    const std::pair<int, api::ApiError> cases[] = {
        {400, {4000, "Bad request"}},
        {401, {4001, "Unauthorized"}},
        {403, {4003, "Forbidden"}},
        {404, {4002, "Not found"}},
        {500, {5001, "Internal server error"}},
        {502, {5002, "Bad gateway"}},
        {503, {5003, "Service unavailable"}},
        {418, {4180, "HTTP error 418"}},
        {301, {3010, "HTTP error 301"}},
        {504, {5040, "HTTP error 504"}},
    };
    for (const auto& [status, expected] : cases) {
        const auto error = api::errorFromHttpStatus(status);
        EXPECT_EQ(error.code, expected.code) << status;
        EXPECT_EQ(error.message, expected.message) << status;
    }
}

}  // namespace
