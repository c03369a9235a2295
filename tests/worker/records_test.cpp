// The worker's service records, the slot count and the machine id query.
#include <gtest/gtest.h>

#include "auth/api_response.h"
#include "support/json.h"
#include "worker/renderer_status.h"
#include "worker/service_records.h"

namespace ravo::worker {
namespace {

// Each payload is wrapped in a {"data":...} envelope, and decoding must succeed exactly when ok is
// set. Integer fields refuse fractions and the 3.0 and 1e3 spellings. Booleans must be JSON
// booleans. A repeated key is refused even when both values are null. Unknown keys are ignored at
// any depth. The array form must have exactly five elements.
TEST(StatusRecords, Decoding) {
    struct Case {
        const char* name;
        std::string data;  // the envelope's payload
        bool ok;
    };
    // A valid slots object (3 free of 10), shared by the cases that are testing some other field.
    const std::string slots = R"("slots":{"slots":3,"total":10})";
    const Case cases[] = {
        {"worker absent", R"({"registered":true,"status":"ACTIVE",)" + slots + "}", true},
        {"worker null", R"({"registered":true,"status":"ACTIVE",)" + slots + R"(,"worker":null})", true},
        // An empty worker record lacks its clientId.
        {"worker empty", R"({"registered":true,"status":"ACTIVE",)" + slots + R"(,"worker":{}})", false},
        {"worker repeated after null",
         R"({"registered":true,"status":"ACTIVE",)" + slots + R"(,"worker":null,"worker":null})", false},
        {"negative free slots", R"({"registered":false,"status":"x","slots":{"slots":-1,"total":5}})", true},
        {"slot count with a fraction", R"({"registered":false,"status":"x","slots":{"slots":2.5,"total":5}})", false},
        {"slot count written 3.0", R"({"registered":false,"status":"x","slots":{"slots":3.0,"total":5}})", false},
        {"slot count 1e3", R"({"registered":false,"status":"x","slots":{"slots":1e3,"total":5}})", false},
        {"registered as a string", R"({"registered":"true","status":"x",)" + slots + "}", false},
        {"registered as 1", R"({"registered":1,"status":"x",)" + slots + "}", false},
        {"unknown keys anywhere", R"({"registered":true,"status":"x","slots":{"slots":1,"total":2,"z":[1]},"q":{}})",
         true},
        {"array form", R"([true,"ACTIVE",[3,10],null,null])", true},
        {"array form one short", R"([true,"ACTIVE",[3,10],null])", false},
        {"array form one too many", R"([true,"ACTIVE",[3,10],null,null,1])", false},
        {"jobsCompleted -1",
         R"({"registered":true,"status":"ACTIVE",)" + slots +
             R"(,"worker":{"clientId":"c","isOnline":true,"jobsCompleted":-1,"jobsFailed":0,"totalRenderTimeSeconds":0}})",
         false},
        {"jobsCompleted 2.0",
         R"({"registered":true,"status":"ACTIVE",)" + slots +
             R"(,"worker":{"clientId":"c","isOnline":true,"jobsCompleted":2.0,"jobsFailed":0,"totalRenderTimeSeconds":0}})",
         false},
        {"jobsCompleted at the u64 maximum",
         R"({"registered":true,"status":"ACTIVE",)" + slots +
             R"(,"worker":{"clientId":"c","isOnline":true,"jobsCompleted":18446744073709551615,"jobsFailed":0,"totalRenderTimeSeconds":0}})",
         true},
    };
    // The has_value check runs for every case. The message check runs only for failures, because a
    // success has no error to display.
    for (const auto& c : cases) {
        auto decoded = auth::decode_api_response<ServerStatusResponse>(R"({"data":)" + c.data + "}");
        EXPECT_EQ(decoded.has_value(), c.ok) << c.name;
        if (!decoded) {
            // Every refusal, whatever field caused it, gives this one message, so the case name is
            // the only way to tell failures apart.
            EXPECT_EQ(decoded.error().display(), "HTTP error: error decoding response body") << c.name;
        }
    }
}

// The envelope may carry extra keys such as meta. A null or absent data is refused, and so is any
// text after the closing brace. Slots in array form [1,2] is accepted here.
TEST(StatusRecords, EnvelopeRequiresData) {
    const std::string payload = R"({"registered":true,"status":"ACTIVE","slots":[1,2]})";
    EXPECT_TRUE(auth::decode_api_response<ServerStatusResponse>(R"({"data":)" + payload + R"(,"meta":{}})"));
    EXPECT_FALSE(auth::decode_api_response<ServerStatusResponse>(R"({"data":null})"));
    EXPECT_FALSE(auth::decode_api_response<ServerStatusResponse>(R"({})"));
    EXPECT_FALSE(auth::decode_api_response<ServerStatusResponse>(R"({"data":)" + payload + "} x"));
    // A token answer needs its clientId even where only the token is used.
    EXPECT_FALSE(auth::decode_api_response<RegisterPayload>(R"({"data":{"token":"t"}})"));
    // With clientId present the token answer decodes, so the refusal above is caused only by the
    // missing clientId.
    EXPECT_TRUE(auth::decode_api_response<RegisterPayload>(R"({"data":{"token":"t","clientId":"c"}})"));
}

// Every key is written even when its field was never set, in this fixed order and in camelCase.
// Unset optionals become null, counts default to 0 and isOnline to false.
TEST(WorkerStatsJson, AllKeysInOrder) {
    WorkerStats stats;
    stats.registered = true;
    stats.status = "ACTIVE";
    stats.name = "PC";
    // A negative free-slot count is written as it is; serialising it does not clamp it to zero.
    stats.slots_available = -2;
    stats.slots_total = 5;
    EXPECT_EQ(json::to_compact(stats),
              R"({"registered":true,"status":"ACTIVE","isOnline":false,"name":"PC","clientId":null,"jobsCompleted":0,)"
              R"("jobsFailed":0,"totalRenderTimeSeconds":0,"slotsAvailable":-2,"slotsTotal":5,"compliance":null})");
    // A compliance summary whose two optional times are empty is written as a nested object with
    // both of them null.
    stats.compliance = WorkerComplianceSummary{3600, 7200, "OK", std::nullopt, std::nullopt};
    EXPECT_NE(json::to_compact(stats).find(
                  R"("compliance":{"activeSecondsThisWeek":3600,"requiredSecondsPerWeek":7200,"status":"OK",)"
                  R"("graceEndsAt":null,"windowStartedAt":null})"),
              std::string::npos);
}

TEST(SlotCount, Candidates) {
    struct Case {
        const char* name;
        const char* body;
        std::optional<std::int64_t> want;
    };
    const Case cases[] = {
        {"bare number", "7", 7},
        {"slots", R"({"slots":3})", 3},
        {"available", R"({"available":2})", 2},
        {"data.slots", R"({"data":{"slots":4}})", 4},
        {"data.available", R"({"data":{"available":6}})", 6},
        // A string candidate is passed over, not converted.
        {"slots as a string", R"({"slots":"3","available":1})", 1},
        {"negative", R"({"slots":-1})", -1},
        {"slots 2.0", R"({"slots":2.0})", std::nullopt},
        {"nothing", R"({})", std::nullopt},
        {"above i64", R"({"slots":9223372036854775808})", std::nullopt},
        {"data is an array", R"({"data":[1,2]})", std::nullopt},
        {"boolean", "true", std::nullopt},
    };
    for (const auto& c : cases) {
        auto value = json::parse_any(c.body);
        // Every body is valid JSON, so a nullopt result comes from parse_slot_count and never from
        // parsing.
        ASSERT_TRUE(value.has_value()) << c.name;
        EXPECT_EQ(parse_slot_count(*value), c.want) << c.name;
    }
}

// The machine id is form-encoded: the colon becomes %3A, the space +, the slash %2F, and the two
// UTF-8 bytes of é become %C3%A9. An existing query is extended with &. Scheme and host are
// lower-cased and port 443 is dropped. A relative URL is refused with an error that quotes it.
TEST(MachineIdQuery, Cases) {
    struct Case {
        const char* name;
        std::string url;
        std::string want;  // empty: an error
    };
    const Case cases[] = {
        {"no query", "https://api.example/api/v1/servers/me/status",
         "https://api.example/api/v1/servers/me/status?machineId=desktop%3Aabc+1%2F%C3%A9"},
        {"existing query", "https://api.example/h?limit=80", "https://api.example/h?limit=80&machineId=desktop%3Aabc+1%2F%C3%A9"},
        {"scheme and host lower-cased, default port dropped", "HTTPS://API.Example:443/x",
         "https://api.example/x?machineId=desktop%3Aabc+1%2F%C3%A9"},
        {"not absolute", "/servers/me/status", ""},
    };
    for (const auto& c : cases) {
        // This id mixes a colon, a space, a slash and a two-byte UTF-8 character, so every
        // encoding rule is exercised in each case.
        auto got = append_machine_id_query(c.url, "desktop:abc 1/\xC3\xA9");
        if (c.want.empty()) {
            ASSERT_FALSE(got.has_value()) << c.name;
            EXPECT_EQ(got.error().display(), "invalid input: invalid URL: " + c.url) << c.name;
        } else {
            ASSERT_TRUE(got.has_value()) << c.name;
            EXPECT_EQ(*got, c.want) << c.name;
        }
    }
}

// Surrounding whitespace is trimmed from the stored id. An id made only of spaces and a tab counts
// as missing.
TEST(MachineId, BlankIsRefused) {
    state::AppConfig config;
    config.machine_id = "  desktop:1 ";
    EXPECT_EQ(require_machine_id(config), "desktop:1");
    config.machine_id = " \t ";
    EXPECT_EQ(require_machine_id(config).error().display(),
              "configuration error: renderer machine id is missing; restart Ravo and try again");
}

}  // namespace
}  // namespace ravo::worker
