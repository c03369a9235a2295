// Renderer status, slots, stats and shutdown against the fake service.
#include <gtest/gtest.h>

#include "fake_service.h"
#include "support/stop_signal.h"
#include "test_app.h"
#include "worker/connection.h"
#include "worker/renderer_status.h"

namespace ravo::worker {
namespace {

using state::SecretKind;
using test::FakeService;
using test::TestApp;

// Builds the worker part of a status reply with client id client-9 and fixed counters (4
// completed, 1 failed, 99 seconds); the name key is left out for nullopt, while an empty string is
// still sent as a name.
nlohmann::json worker_record(std::optional<std::string> name) {
    nlohmann::json w = {{"clientId", "client-9"}, {"isOnline", true}, {"jobsCompleted", 4},
                        {"jobsFailed", 1},        {"totalRenderTimeSeconds", 99}};
    if (name) w["name"] = *name;
    return w;
}

// Wraps the reply in the service's data envelope with 2 free slots of 10; passing nullopt for the
// worker leaves the worker key out entirely, which ActiveAnswerWithoutWorkerChangesNothing relies
// on.
nlohmann::json status_answer(bool registered, std::string status, std::optional<nlohmann::json> worker) {
    nlohmann::json data = {{"registered", registered}, {"status", status}, {"slots", {{"slots", 2}, {"total", 10}}}};
    if (worker) data["worker"] = *worker;
    return FakeService::answer(200, {{"data", data}});
}

class RendererStatus : public ::testing::Test {
protected:
    // Each test starts from a registered server for user u-1 (client-1, status ACTIVE, name "Old
    // name") with a worker token but no API token; the sink is cleared so the app:state counts and
    // log checks see only what the test itself triggers.
    void SetUp() override {
        app.configure([&](state::AppConfig& c) {
            c.api_url = service.api_url() + "/";
            c.machine_id = "desktop:1234";
            c.user_id = "u-1";
            c.is_server = true;
            c.registered_user_id = "u-1";
            c.server_client_id = "client-1";
            c.server_status = "ACTIVE";
            c.server_name = "Old name";
            c.server_gpu = "GPU";
            c.server_auto_reconnect = true;
        });
        app.set_secret(SecretKind::worker_token, "worker-1");
        app.sink().clear();
    }

    // The access token passed here, access-1, is the one RequestCarriesTheMachineId expects to see
    // in the bearer header.
    Result<WorkerStats> refresh() { return app.run(refresh_renderer_status(app.app(), "access-1")); }

    FakeService service;
    TestApp app;
};

TEST_F(RendererStatus, RequestCarriesTheMachineId) {
    service.route("GET", "/servers/me/status", status_answer(true, "ACTIVE", worker_record("PC")));
    ASSERT_TRUE(refresh().has_value());
    auto sent = service.requests_to("GET", "/servers/me/status");
    ASSERT_EQ(sent.size(), 1u);
    // The colon of desktop:1234 is percent-encoded in the query string but travels unencoded in
    // the x-ravo-machine-id header.
    EXPECT_EQ(sent[0]["rawQuery"], "machineId=desktop%3A1234");
    EXPECT_EQ(sent[0]["headers"]["x-ravo-machine-id"], "desktop:1234");
    EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer access-1");
}

TEST_F(RendererStatus, ActiveAnswerWithWorkerUpdatesTheRegistration) {
    app.configure([](state::AppConfig& c) {
        c.is_server = false;
        c.registered_user_id = "";
    });
    service.route("GET", "/servers/me/status", status_answer(true, "ACTIVE", worker_record("")));
    auto stats = refresh();
    ASSERT_TRUE(stats.has_value()) << stats.error().display();
    auto config = app.config();
    EXPECT_TRUE(config.is_server);
    EXPECT_EQ(config.registered_user_id, "u-1");
    EXPECT_EQ(config.server_client_id, "client-9");
    // The worker record's name replaces the stored "Old name" even though it is empty.
    EXPECT_EQ(config.server_name, "");  // an empty name is taken too
    EXPECT_TRUE(config.server_auto_reconnect);
    // The stored worker token survives, and exactly one app:state event is sent for the whole
    // refresh.
    EXPECT_EQ(app.secret(SecretKind::worker_token), "worker-1");
    EXPECT_EQ(app.sink().count("app:state"), 1u);
    EXPECT_TRUE(stats->registered);
    EXPECT_EQ(stats->name, "");
    EXPECT_EQ(stats->client_id, "client-9");
    EXPECT_EQ(stats->jobs_completed, 4u);
    EXPECT_EQ(stats->slots_available, 2);
    EXPECT_EQ(stats->slots_total, 10);
}

TEST_F(RendererStatus, InactiveAnswersClearTheRegistration) {
    struct Case {
        const char* name;
        bool registered;
        std::string status;
    };
    const Case cases[] = {
        {"lower-case active", true, "active"},
        {"not registered", false, "ACTIVE"},
        {"suspended", true, "SUSPENDED"},
    };
    for (const auto& c : cases) {
        // SetUp runs again for each case, because the previous case cleared the registration and
        // deleted the worker token.
        SetUp();
        service.route("GET", "/servers/me/status", status_answer(c.registered, c.status, worker_record("PC")));
        auto stats = refresh();
        ASSERT_TRUE(stats.has_value()) << c.name;
        auto config = app.config();
        EXPECT_FALSE(config.is_server) << c.name;
        EXPECT_EQ(config.registered_user_id, "") << c.name;
        EXPECT_EQ(config.server_client_id, "") << c.name;
        // The status is stored exactly as sent, while the name keeps its old value rather than
        // taking the record's "PC".
        EXPECT_EQ(config.server_status, c.status) << c.name;
        EXPECT_FALSE(config.server_auto_reconnect) << c.name;
        EXPECT_EQ(config.server_name, "Old name") << c.name;
        EXPECT_FALSE(app.secret(SecretKind::worker_token).has_value()) << c.name;
        // The reply still reports the worker record it was sent.
        EXPECT_FALSE(stats->registered) << c.name;
        EXPECT_EQ(stats->status, c.status) << c.name;
        EXPECT_EQ(stats->client_id, "client-9") << c.name;
        EXPECT_TRUE(stats->is_online) << c.name;
    }
}

TEST_F(RendererStatus, ActiveAnswerWithoutWorkerChangesNothing) {
    std::string before = app.config_text();
    // With no worker object in an active answer, the settings file stays byte for byte the same;
    // the stats take the stored name and report zero counters and an offline worker.
    service.route("GET", "/servers/me/status", status_answer(true, "ACTIVE", std::nullopt));
    auto stats = refresh();
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(app.config_text(), before);
    EXPECT_EQ(app.sink().count("app:state"), 1u);
    EXPECT_TRUE(stats->registered);
    EXPECT_FALSE(stats->is_online);
    EXPECT_FALSE(stats->client_id.has_value());
    EXPECT_EQ(stats->name, "Old name");
    EXPECT_EQ(stats->jobs_completed + stats->jobs_failed + stats->total_render_time_seconds, 0u);
}

TEST_F(RendererStatus, MissingEndpointFallsBackToTheSettings) {
    // A 404 from the status route is not an error: the stats are built from the stored settings,
    // and the free-slot count comes from the separate /servers/slots answer (4).
    service.route("GET", "/servers/me/status", FakeService::answer(404, {{"error", "not found"}}));
    service.route("GET", "/servers/slots", FakeService::answer(200, {{"data", {{"slots", 4}}}}));
    std::string before = app.config_text();
    auto stats = refresh();
    ASSERT_TRUE(stats.has_value()) << stats.error().display();
    EXPECT_TRUE(stats->registered);
    EXPECT_EQ(stats->status, "ACTIVE");
    EXPECT_EQ(stats->client_id, "client-1");
    EXPECT_EQ(stats->name, "Old name");
    EXPECT_EQ(stats->slots_available, 4);
    EXPECT_EQ(stats->slots_total, 5);
    EXPECT_FALSE(stats->compliance.has_value());
    EXPECT_EQ(app.config_text(), before);
    // The fallback leaves exactly one log line and sends no app:state event, since the log list
    // holds nothing else.
    EXPECT_EQ(app.sink().logs(), std::vector<std::string>{"Renderer status endpoint is not available on this API "
                                                          "version; using local status fallback"});
    EXPECT_EQ(app.secret(SecretKind::worker_token), "worker-1");
}

// In the fallback, the worker counts as registered only when user_id is non-blank and equals
// registered_user_id exactly, with no trimming: "u-1" against " u-1 " gives UNKNOWN, and two blank
// ids never match; the stored client id is reported as is, spaces included, unless it is blank,
// which gives nullopt.
TEST_F(RendererStatus, FallbackCases) {
    struct Case {
        const char* name;
        std::string user_id;
        std::string registered_user_id;
        std::string client_id;
        bool registered;
        std::optional<std::string> reported_client;
    };
    const Case cases[] = {
        {"blank user", "  ", "  ", "client-1", false, "client-1"},
        {"owner differs by spaces", "u-1", " u-1 ", " client-1 ", false, " client-1 "},
        {"blank client id", "u-1", "u-1", "   ", true, std::nullopt},
    };
    service.route("GET", "/servers/me/status", FakeService::answer(404, {}));
    // A failing slots request does not fail the refresh; it only makes slots_available 0.
    service.route("GET", "/servers/slots", FakeService::answer(500, {}));  // slots fail: 0
    for (const auto& c : cases) {
        app.configure([&](state::AppConfig& config) {
            config.user_id = c.user_id;
            config.registered_user_id = c.registered_user_id;
            config.server_client_id = c.client_id;
        });
        auto stats = refresh();
        ASSERT_TRUE(stats.has_value()) << c.name;
        EXPECT_EQ(stats->registered, c.registered) << c.name;
        EXPECT_EQ(stats->status, c.registered ? "ACTIVE" : "UNKNOWN") << c.name;
        EXPECT_EQ(stats->client_id, c.reported_client) << c.name;
        EXPECT_EQ(stats->slots_available, 0) << c.name;
    }
}

// Refused, failed and wrongly shaped replies all come back as errors, and none of them changes the
// settings file or deletes the worker token.
TEST_F(RendererStatus, FailuresChangeNothing) {
    struct Case {
        const char* name;
        nlohmann::json response;
        std::string error_start;
    };
    const Case cases[] = {
        {"refused", FakeService::answer(401, {{"error", "no"}}), "HTTP error: HTTP status client error (401 Unauthorized)"},
        {"server error", FakeService::answer(503, {}), "HTTP error: HTTP status server error (503 Service Unavailable)"},
        {"not an envelope", FakeService::answer(200, {{"registered", true}}), "HTTP error: error decoding response body"},
    };
    for (const auto& c : cases) {
        std::string before = app.config_text();
        service.route("GET", "/servers/me/status", c.response);
        auto stats = refresh();
        ASSERT_FALSE(stats.has_value()) << c.name;
        // rfind with position 0 is a starts-with test, so only the start of each error text is
        // compared.
        EXPECT_EQ(stats.error().display().rfind(c.error_start, 0), 0u) << stats.error().display();
        EXPECT_EQ(app.config_text(), before) << c.name;
        EXPECT_EQ(app.secret(SecretKind::worker_token), "worker-1") << c.name;
    }
}

// SetUp stores no API token, so the command fails on the login check before any request is sent.
TEST_F(RendererStatus, WorkerStatsNeedASignIn) {
    auto stats = app.run(get_worker_stats(app.app()));
    ASSERT_FALSE(stats.has_value());
    EXPECT_EQ(stats.error().display(), "authentication error: login required to load worker stats");
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(RendererStatus, ServerSlots) {
    struct Case {
        const char* name;
        nlohmann::json response;
        std::optional<std::int64_t> count;
        std::string error;
    };
    // A bare 7 as the data value is read as the slot count; a non-integer 2.0 is refused as a
    // missing count, and a body that is not JSON fails when it is decoded.
    const Case cases[] = {
        {"plain count", FakeService::answer(200, 7), 7, ""},
        // Sent as text: the service's JSON writer would print 2.0 as 2.
        {"no acceptable count", {{"status", 200}, {"text", R"({"slots":2.0})"}}, std::nullopt,
         "invalid input: server slots response missing slots"},
        {"not JSON", {{"status", 200}, {"text", "slots: 3"}}, std::nullopt, "HTTP error: error decoding response body"},
    };
    for (const auto& c : cases) {
        service.route("GET", "/servers/slots", c.response);
        auto slots = app.run(get_server_slots(app.app()));
        if (c.count) {
            ASSERT_TRUE(slots.has_value()) << c.name;
            EXPECT_EQ(*slots, *c.count) << c.name;
        } else {
            ASSERT_FALSE(slots.has_value()) << c.name;
            EXPECT_EQ(slots.error().display(), c.error) << c.name;
        }
    }
    // No sign-in and no machine id travel with the slots request.
    auto sent = service.requests_to("GET", "/servers/slots");
    // sent[0] is the request from the first case, which succeeded.
    ASSERT_FALSE(sent.empty());
    EXPECT_FALSE(sent[0]["headers"].contains("authorization"));
    EXPECT_FALSE(sent[0]["headers"].contains("x-ravo-machine-id"));
}

// Reuses the RendererStatus setup, so shutdown tests start from a registered server with
// auto-reconnect on.
class ShutdownWorker : public RendererStatus {};

// Signed in, disconnecting fires the stop signal, clears the active job and the stored stop
// sender, marks the worker disconnected and sends one PATCH; the 500 answer to that PATCH does not
// turn into an error.
TEST_F(ShutdownWorker, SignedInNotifiesTheService) {
    std::string token = test::jwt_expiring_in(3600);
    app.set_secret(SecretKind::api_token, token);
    auto [sender, receiver] = StopSignal::make();
    state::replace_worker_stop(app.app(), std::move(sender));
    state::set_active_job_id(app.app(), "job-1");
    state::set_worker_status(app.app(), state::WorkerConnectionStatus::connected);
    service.route("PATCH", "/servers/me", FakeService::answer(500, {}));  // ignored

    auto done = app.run(disconnect_worker(app.app()));
    ASSERT_TRUE(done.has_value()) << done.error().display();
    EXPECT_TRUE(receiver.stopped());
    auto patch = service.requests_to("PATCH", "/servers/me");
    ASSERT_EQ(patch.size(), 1u);
    // The notice body carries the machine id, and the query string stays empty.
    EXPECT_EQ(patch[0]["body"], R"({"connected":false,"machineId":"desktop:1234"})");
    EXPECT_EQ(patch[0]["rawQuery"], "");
    EXPECT_EQ(patch[0]["headers"]["authorization"], "Bearer " + token);
    EXPECT_EQ(patch[0]["headers"]["x-ravo-machine-id"], "desktop:1234");
    // The saved auto-reconnect setting is switched off as part of the disconnect.
    EXPECT_FALSE(app.config().server_auto_reconnect);
    app.app().state().with_runtime([](state::RuntimeData& r) {
        EXPECT_EQ(r.worker_status, state::WorkerConnectionStatus::disconnected);
        EXPECT_FALSE(r.active_job_id.has_value());
        EXPECT_FALSE(r.worker_stop.has_value());
    });
    EXPECT_EQ(app.sink().logs().back(), "Worker disconnected");
}

// Without an API token, the shutdown skips the PATCH but still clears auto-reconnect and logs the
// disconnect.
TEST_F(ShutdownWorker, SignedOutSkipsOnlyTheNotice) {
    auto done = app.run(shutdown_worker(app.app()));
    ASSERT_TRUE(done.has_value()) << done.error().display();
    EXPECT_TRUE(service.requests().empty());
    EXPECT_FALSE(app.config().server_auto_reconnect);
    EXPECT_EQ(app.sink().logs().back(), "Worker disconnected");
}

// With an expired access token, the shutdown first tries a token refresh; with the service
// stopped, that refresh fails with an HTTP error, yet the stop signal has already fired, while the
// settings and the log stay unchanged.
TEST_F(ShutdownWorker, FailedRefreshStopsAfterTheStopSignal) {
    app.set_secret(SecretKind::api_token, test::jwt_expiring_in(-1));
    app.set_secret(SecretKind::refresh_token, "refresh-1");
    auto [sender, receiver] = StopSignal::make();
    state::replace_worker_stop(app.app(), std::move(sender));
    // Stopping the service makes the refresh request fail, so the shutdown ends at that step.
    service.stop();
    auto done = app.run(shutdown_worker(app.app()));
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().kind, ErrorKind::http);
    EXPECT_TRUE(receiver.stopped());
    EXPECT_TRUE(app.config().server_auto_reconnect);
    EXPECT_TRUE(app.sink().logs().empty());
}

}  // namespace
}  // namespace ravo::worker
