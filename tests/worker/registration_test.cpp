// register_server, remove_server and get_worker_history against the fake
// service.
#include <gtest/gtest.h>

#include "fake_service.h"
#include "state/benchmark.h"
#include "test_app.h"
#include "worker/history.h"
#include "worker/registration.h"

namespace ravo::worker {
namespace {

using state::SecretKind;
using test::FakeService;
using test::TestApp;

// The benchmark meets every limit exactly: download equals min_mbps and upload equals
// min_upload_mbps. Render time is 41234 against a 60000 limit, and the Refusals test shows that
// 60001 fails.
state::BenchmarkResult passing_benchmark() {
    state::BenchmarkResult r;
    r.render_time_ms = 41234;
    r.download_mbps = 12.0;
    r.upload_mbps = 5.5;
    r.latency_ms = 20;
    r.speed_test_bytes = 999;
    r.benchmark_source = "Ravo API";
    r.max_render_ms = 60000;
    r.min_mbps = 12.0;
    r.min_upload_mbps = 5.5;
    r.gpu_name = "RTX 4090";
    return r;
}

// Each test starts signed in, with a slot answer of 3, a register answer carrying token and
// clientId, and a stored passing benchmark. Refusals calls SetUp again to reset between its cases.
class Registration : public ::testing::Test {
public:
    void SetUp() override {
        app.configure([&](state::AppConfig& c) {
            // Requests are later found under paths that begin /servers/, so the extra trailing
            // slashes on the base URL do not reach the request paths.
            c.api_url = service.api_url() + "//";
            c.machine_id = "desktop:1";
            c.user_id = "u-1";
            c.is_server = false;
            // The old name, GPU and auto-reconnect values let the tests see which settings
            // registration and removal overwrite and which they leave alone.
            c.server_name = "Old";
            c.server_gpu = "Old GPU";
            c.server_auto_reconnect = true;
        });
        // A token that expires an hour from now keeps the account signed in for the whole test.
        app.set_secret(SecretKind::api_token, test::jwt_expiring_in(3600));
        service.route("GET", "/servers/slots", FakeService::answer(200, {{"slots", 3}}));
        service.route("POST", "/servers/register",
                      FakeService::answer(200, {{"data", {{"token", "reg-token"}, {"clientId", "client-9"}}}}));
        state::set_last_benchmark(app.app(), passing_benchmark());
    }
    Result<void> enroll(std::string name) { return app.run(register_server(app.app(), {std::move(name)})); }

    FakeService service;
    TestApp app;
};

// The account is signed out, so every call fails. A name that passes the check fails with a
// different error, which tells accepted names apart from refused ones.
TEST_F(Registration, NameIsCheckedFirst) {
    app.set_secret(SecretKind::api_token, "");  // signed out: a valid name gets past the check only
    std::string three_byte;
    // The 80 euro signs take 240 bytes but are only 80 characters.
    for (int i = 0; i < 80; ++i) three_byte += "\xE2\x82\xAC";  // "€"
    struct Case {
        std::string name;
        bool accepted;
    };
    const Case cases[] = {
        {"  " + std::string(80, 'a') + "  ", true},   // the limit after trimming
        {std::string(81, 'a'), false},                 // one over
        {"   ", false},                                // blank
        {three_byte, true},                            // counted in characters, not bytes
        {three_byte + "\xE2\x82\xAC", false},
    };
    for (const auto& c : cases) {
        auto result = enroll(c.name);
        ASSERT_FALSE(result);
        // Each case must produce the name error exactly when it is not accepted.
        EXPECT_EQ(result.error().display() == "invalid input: server name must be 1-80 characters", !c.accepted)
            << c.name.size() << ": " << result.error().display();
    }
    // None of the five names, valid or not, led to a request reaching the service.
    EXPECT_TRUE(service.requests().empty());
}

// The name is trimmed before it is sent and stored. The GPU comes from the benchmark, and the
// status falls back to ACTIVE. The worker token from the answer is kept as a secret.
TEST_F(Registration, RegistersAndRecordsTheAnswer) {
    auto result = enroll("  My PC  ");
    ASSERT_TRUE(result.has_value()) << result.error().display();
    auto sent = service.requests_to("POST", "/servers/register");
    ASSERT_EQ(sent.size(), 1u);
    // Keys appear in alphabetical order. The render time is also sent as benchmarkScore, and 12.0
    // keeps its decimal point.
    EXPECT_EQ(sent[0]["body"],
              "{\"benchmarkScore\":41234,\"benchmarkSource\":\"Ravo API\",\"downloadMbps\":12.0,\"gpuName\":\"RTX "
              "4090\",\"latencyMs\":20,\"machineId\":\"desktop:1\",\"name\":\"My PC\",\"renderTimeMs\":41234,"
              "\"uploadMbps\":5.5}");
    EXPECT_EQ(sent[0]["headers"]["x-ravo-machine-id"], "desktop:1");
    auto config = app.config();
    EXPECT_TRUE(config.is_server);
    EXPECT_EQ(config.registered_user_id, "u-1");
    EXPECT_EQ(config.server_client_id, "client-9");
    EXPECT_EQ(config.server_status, "ACTIVE");  // no status in the answer
    EXPECT_EQ(config.server_name, "My PC");
    EXPECT_EQ(config.server_gpu, "RTX 4090");
    EXPECT_TRUE(config.server_auto_reconnect);  // untouched
    EXPECT_EQ(app.secret(SecretKind::worker_token), "reg-token");
    auto logs = app.sink().logs();
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back(), "Registered server client client-9");
}

// Each refusal must leave is_server false and store no worker token, whichever step failed.
TEST_F(Registration, Refusals) {
    struct Case {
        const char* name;
        std::function<void(Registration&)> arrange;
        const char* want;
    };
    const Case cases[] = {
        {"no benchmark this run", [](Registration& t) { state::set_last_benchmark(t.app.app(), std::nullopt); },
         "invalid input: run a benchmark before registering this PC"},
        {"render one millisecond too slow",
         [](Registration& t) {
             auto r = passing_benchmark();
             // Going one millisecond over max_render_ms is enough to fail the requirements.
             r.render_time_ms = r.max_render_ms + 1;
             state::set_last_benchmark(t.app.app(), r);
         },
         "invalid input: benchmark requirements were not met; this PC cannot be added as a renderer"},
        {"no free slot", [](Registration& t) { t.service.route("GET", "/servers/slots", FakeService::answer(200, {{"slots", 0}})); },
         "process error: No public renderer slots are available right now"},
        {"account id missing", [](Registration& t) { t.app.configure([](auto& c) { c.user_id = " "; }); },
         "authentication error: current account id missing; log in again before registering"},
        {"service refuses",
         [](Registration& t) { t.service.route("POST", "/servers/register", FakeService::answer(404, {{"e", 1}})); },
         "HTTP error: HTTP status client error (404 Not Found) for url"},
        {"answer without token",
         [](Registration& t) {
             // A 200 answer without a token fails to decode, so nothing is recorded.
             t.service.route("POST", "/servers/register", FakeService::answer(200, {{"data", {{"clientId", "c"}}}}));
         },
         "HTTP error: error decoding response body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs again so that routes and settings changed by the previous case do not carry
        // over into this one.
        SetUp();
        c.arrange(*this);
        auto result = enroll("PC");
        ASSERT_FALSE(result);
        // Only the start of the message is compared, because an HTTP error goes on with the URL
        // after "for url".
        EXPECT_TRUE(result.error().display().starts_with(c.want)) << result.error().display();
        EXPECT_FALSE(app.config().is_server);
        EXPECT_FALSE(app.secret(SecretKind::worker_token).has_value());
    }
}

// With is_server already set, a slot answer of -1 does not stop registration.
TEST_F(Registration, AlreadyRegisteredNeedsNoFreeSlot) {
    app.configure([](auto& c) { c.is_server = true; });
    service.route("GET", "/servers/slots", FakeService::answer(200, {{"slots", -1}}));
    EXPECT_TRUE(enroll("PC").has_value());
}

// Removal fires the stop signal and sends DELETE with the machine id in the query. It clears the
// registration fields and auto-reconnect and deletes the worker token. Name and GPU are kept, and
// no PATCH is sent.
TEST_F(Registration, RemovalClearsTheRegistrationButKeepsNameAndGpu) {
    app.configure([](auto& c) {
        c.is_server = true;
        c.registered_user_id = "u-1";
        c.server_client_id = "client-9";
        c.server_status = "ACTIVE";
    });
    app.set_secret(SecretKind::worker_token, "reg-token");
    service.route("DELETE", "/servers/me", FakeService::answer(200, nlohmann::json::object()));
    // make returns the sending half, installed in app state for removal to fire, and the observing
    // half that the test checks.
    auto [stop, stopped] = StopSignal::make();
    (void)state::replace_worker_stop(app.app(), std::move(stop));

    auto result = app.run(remove_server(app.app()));
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_TRUE(stopped.stopped());
    auto sent = service.requests_to("DELETE", "/servers/me");
    ASSERT_EQ(sent.size(), 1u);
    // The colon in desktop:1 reaches the service as %3A.
    EXPECT_EQ(sent[0]["rawQuery"], "machineId=desktop%3A1");
    auto config = app.config();
    EXPECT_FALSE(config.is_server);
    EXPECT_FALSE(config.server_auto_reconnect);
    EXPECT_EQ(config.registered_user_id, "");
    EXPECT_EQ(config.server_client_id, "");
    EXPECT_EQ(config.server_status, "");
    EXPECT_EQ(config.server_name, "Old");
    EXPECT_EQ(config.server_gpu, "Old GPU");
    EXPECT_FALSE(app.secret(SecretKind::worker_token).has_value());
    EXPECT_EQ(app.sink().logs().back(), "Server registration removed");
    EXPECT_TRUE(service.requests_to("PATCH", "/servers/me").empty());
}

// Whether the service refuses or the account is signed out, removal still stops the session, but
// it keeps is_server and the worker token.
TEST_F(Registration, FailedRemovalKeepsEverythingButStillStopsTheSession) {
    app.configure([](auto& c) { c.is_server = true; });
    app.set_secret(SecretKind::worker_token, "reg-token");
    struct Case {
        const char* name;
        bool signed_in;
        const char* want;
    };
    const Case cases[] = {
        {"service says 404", true, "HTTP error: HTTP status client error (404 Not Found)"},
        {"signed out", false, "authentication error: login required to remove server"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The token is cleared only for the signed-out case, which comes after the 404 case.
        if (!c.signed_in) app.set_secret(SecretKind::api_token, "");
        // A fresh signal pair for each case ensures that stopped() reflects only this iteration's
        // removal.
        auto [stop, stopped] = StopSignal::make();
        (void)state::replace_worker_stop(app.app(), std::move(stop));
        auto result = app.run(remove_server(app.app()));
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().display().starts_with(c.want)) << result.error().display();
        EXPECT_TRUE(stopped.stopped());
        EXPECT_TRUE(app.config().is_server);
        EXPECT_EQ(app.secret(SecretKind::worker_token), "reg-token");
    }
}

// Records are re-emitted with a fixed key order. The unknown extra key is dropped, and missing
// optional fields come back as null. The request carries limit=80 before the machine id.
TEST_F(Registration, HistoryIsPassedOnRecordForRecord) {
    nlohmann::json full = {{"id", "j1"},          {"status", "COMPLETED"},  {"replayName", "r.osr"},
                           {"title", "Song"},     {"difficulty", "Hard"},   {"outputSizeBytes", 1234},
                           {"queuedAt", "q"},     {"startedAt", "s"},       {"completedAt", "c"},
                           {"durationMs", 99},    {"errorCode", nullptr},   {"errorMessage", nullptr},
                           {"extra", "dropped"}};
    nlohmann::json minimal = {{"id", "j2"}, {"status", "FAILED"}, {"title", "T"}};
    service.route("GET", "/servers/me/history", FakeService::answer(200, {{"data", {full, minimal}}}));
    auto history = app.run(get_worker_history(app.app()));
    ASSERT_TRUE(history.has_value()) << history.error().display();
    EXPECT_EQ(json::to_compact(*history),
              "[{\"id\":\"j1\",\"status\":\"COMPLETED\",\"replayName\":\"r.osr\",\"title\":\"Song\",\"difficulty\":"
              "\"Hard\",\"outputSizeBytes\":1234,\"queuedAt\":\"q\",\"startedAt\":\"s\",\"completedAt\":\"c\","
              "\"durationMs\":99,\"errorCode\":null,\"errorMessage\":null},{\"id\":\"j2\",\"status\":\"FAILED\","
              "\"replayName\":null,\"title\":\"T\",\"difficulty\":null,\"outputSizeBytes\":null,\"queuedAt\":null,"
              "\"startedAt\":null,\"completedAt\":null,\"durationMs\":null,\"errorCode\":null,\"errorMessage\":null}]");
    auto sent = service.requests_to("GET", "/servers/me/history");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["rawQuery"], "limit=80&machineId=desktop%3A1");
}

// A 404 gives an empty list, not an error. The title is required and durationMs must be a
// non-negative integer. A null data or a 500 fails.
TEST_F(Registration, HistoryAnswers) {
    struct Case {
        const char* name;
        nlohmann::json response;
        std::optional<std::string> want_error;  // none: an empty list
    };
    const Case cases[] = {
        {"404 is an empty list", FakeService::answer(404, {{"whatever", 1}}), std::nullopt},
        {"empty data", FakeService::answer(200, {{"data", nlohmann::json::array()}}), std::nullopt},
        {"title missing", FakeService::answer(200, {{"data", {{{"id", "j"}, {"status", "s"}}}}}),
         "HTTP error: error decoding response body"},
        {"negative duration",
         FakeService::answer(200, {{"data", {{{"id", "j"}, {"status", "s"}, {"title", "t"}, {"durationMs", -1}}}}}),
         "HTTP error: error decoding response body"},
        {"fractional duration",
         FakeService::answer(200, {{"data", {{{"id", "j"}, {"status", "s"}, {"title", "t"}, {"durationMs", 1.5}}}}}),
         "HTTP error: error decoding response body"},
        {"data null", FakeService::answer(200, {{"data", nullptr}}), "HTTP error: error decoding response body"},
        {"server error", FakeService::answer(500, {{"e", 1}}), "HTTP error: HTTP status server error (500"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The history route is replaced for each case, so each iteration sees only its own answer.
        service.route("GET", "/servers/me/history", c.response);
        auto history = app.run(get_worker_history(app.app()));
        if (!c.want_error) {
            ASSERT_TRUE(history.has_value()) << history.error().display();
            EXPECT_TRUE(history->empty());
        } else {
            ASSERT_FALSE(history);
            EXPECT_TRUE(history.error().display().starts_with(*c.want_error)) << history.error().display();
        }
    }
    // The signed-out check comes after the loop so that clearing the token does not affect the
    // cases above.
    app.set_secret(SecretKind::api_token, "");
    auto signed_out = app.run(get_worker_history(app.app()));
    ASSERT_FALSE(signed_out);
    EXPECT_EQ(signed_out.error().display(), "authentication error: login required to load worker history");
}

}  // namespace
}  // namespace ravo::worker
