// connect_worker, its supervisor and the start-up synchronisation against
// the fake service (REST and worker socket).
#include <gtest/gtest.h>

#include "fake_service.h"
#include "socket_harness.h"
#include "state/settings.h"
#include "test_app.h"
#include "worker/connection.h"
#include "worker/startup_sync.h"

namespace ravo::worker {
namespace {

using state::SecretKind;
using state::WorkerConnectionStatus;
using test::FakeService;
using test::socket_control;
using test::TestApp;
using test::wait_until;

nlohmann::json status_answer(bool registered) {
    nlohmann::json data = {{"registered", registered},
                           {"status", registered ? "ACTIVE" : "INACTIVE"},
                           {"slots", {{"slots", 2}, {"total", 10}}}};
    if (registered)
        data["worker"] = {{"clientId", "client-1"}, {"isOnline", false}, {"jobsCompleted", 0},
                          {"jobsFailed", 0},        {"totalRenderTimeSeconds", 0}};
    return FakeService::answer(200, {{"data", data}});
}

class Connection : public ::testing::Test {
public:
    void SetUp() override {
        app.configure([&](state::AppConfig& c) {
            c.api_url = service.api_url();
            c.machine_id = " desktop:1 ";
            c.user_id = "u-1";
            c.is_server = true;
            c.registered_user_id = "u-1";
            c.connect_worker_on_launch = true;
        });
        app.set_secret(SecretKind::api_token, test::jwt_expiring_in(3600));
        app.set_secret(SecretKind::worker_token, "old-worker");
        service.route("GET", "/servers/me/status", status_answer(true));
        service.route("POST", "/servers/me/token",
                      FakeService::answer(200, {{"data", {{"token", "fresh-worker"}, {"clientId", "client-1"}}}}));
        service.route("PATCH", "/servers/me", FakeService::answer(200, nlohmann::json::object()));
    }
    void TearDown() override {
        // Ends a session still running, then waits for its supervisor.
        if (auto stop = state::replace_worker_stop(app.app(), std::nullopt)) stop->fire();
        wait_until([&] { return status() != WorkerConnectionStatus::connected; });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    WorkerConnectionStatus status() {
        return app.app().state().with_runtime([](state::RuntimeData& d) { return d.worker_status; });
    }
    Result<void> connect(std::chrono::milliseconds wait = connect_ack_wait) {
        ConnectOptions options;
        options.ack_wait = wait;
        return app.run(connect_worker(app.app(), options));
    }
    bool logged(std::string_view line) {
        return wait_until([&] {
            auto logs = app.sink().logs();
            return std::find(logs.begin(), logs.end(), line) != logs.end();
        });
    }

    FakeService service;
    TestApp app;
};

TEST_F(Connection, ConnectsWithAFreshTokenAndRemembersIt) {
    auto connected = connect();
    ASSERT_TRUE(connected.has_value()) << connected.error().display();
    EXPECT_EQ(status(), WorkerConnectionStatus::connected);
    EXPECT_TRUE(app.config().server_auto_reconnect);
    EXPECT_EQ(app.secret(SecretKind::worker_token), "fresh-worker");

    auto token_requests = service.requests_to("POST", "/servers/me/token");
    ASSERT_EQ(token_requests.size(), 1u);
    EXPECT_EQ(token_requests[0]["rawQuery"], "machineId=desktop%3A1");
    EXPECT_EQ(token_requests[0]["headers"]["x-ravo-machine-id"], "desktop:1");
    auto auth = test::socket_state(service)["auth"];
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_EQ(auth[0]["token"], "fresh-worker");  // the session uses the new token

    // A second connect while connected changes nothing.
    ASSERT_TRUE(connect().has_value());
    EXPECT_EQ(service.requests_to("POST", "/servers/me/token").size(), 1u);

    // Shutting down ends the session; the supervisor leaves "disconnected".
    ASSERT_TRUE(app.run(shutdown_worker(app.app())).has_value());
    EXPECT_TRUE(wait_until([&] { return test::socket_state(service)["joined"] == 0; }));
    EXPECT_EQ(status(), WorkerConnectionStatus::disconnected);
    EXPECT_FALSE(app.config().server_auto_reconnect);
}

TEST_F(Connection, RefusedNamespaceFailsAndTheSupervisorLogsIt) {
    socket_control(service, "PUT", "script", {{"mode", "refuse"}, {"refusal", {{"message", "token revoked"}}}});
    auto connected = connect();
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().display(), "process error: token revoked");
    EXPECT_TRUE(logged("Worker socket error: process error: token revoked"));
    EXPECT_TRUE(wait_until([&] { return status() == WorkerConnectionStatus::error; }));
    EXPECT_FALSE(app.config().server_auto_reconnect);
}

TEST_F(Connection, NoAcknowledgementTimesOutAndStopsTheSession) {
    socket_control(service, "PUT", "script", {{"mode", "silent"}});
    auto connected = connect(std::chrono::milliseconds(400));
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().display(), "process error: worker socket connection timeout");
    EXPECT_EQ(app.app().state().with_runtime([](state::RuntimeData& d) { return d.worker_stop.has_value(); }), false);
    // The stopped session ends normally, and its supervisor says so.
    EXPECT_TRUE(wait_until([&] { return status() == WorkerConnectionStatus::disconnected; }));
}

TEST_F(Connection, RefusalsBeforeAnySession) {
    struct Case {
        const char* name;
        std::function<void(Connection&)> arrange;
        const char* want;
        bool token_deleted;
    };
    const Case cases[] = {
        // signed out: nothing is asked of the worker endpoints
        {"signed out", [](Connection& t) { t.app.set_secret(SecretKind::api_token, ""); },
         "authentication error: login required to connect worker", false},
        // the registration is no longer active: the worker token goes
        {"inactive", [](Connection& t) { t.service.route("GET", "/servers/me/status", status_answer(false)); },
         "authentication error: this account does not own an active renderer registration", true},
        // the token request is refused: the old token stays, no session starts
        {"token refused",
         [](Connection& t) {
             t.service.route("POST", "/servers/me/token", FakeService::answer(403, {{"error", "no"}}));
         },
         "HTTP error: HTTP status client error (403 Forbidden) for url", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.arrange(*this);
        service.clear_requests();
        auto connected = connect();
        ASSERT_FALSE(connected);
        EXPECT_TRUE(connected.error().display().starts_with(c.want)) << connected.error().display();
        EXPECT_EQ(status(), WorkerConnectionStatus::disconnected);
        EXPECT_EQ(app.secret(SecretKind::worker_token).has_value(), !c.token_deleted);
        EXPECT_EQ(test::socket_state(service)["connections"], 0);
    }
    EXPECT_TRUE(service.requests_to("POST", "/servers/me/token").size() <= 1u);
}

TEST_F(Connection, StartupSyncConnectsWhenAsked) {
    app.run(startup_sync(app.app()));
    EXPECT_EQ(status(), WorkerConnectionStatus::connected);
    EXPECT_TRUE(app.config().server_auto_reconnect);
    // once for the sync, once for the connection itself
    EXPECT_EQ(service.requests_to("GET", "/servers/me/status").size(), 2u);
    EXPECT_TRUE(app.sink().logs().empty());
}

TEST_F(Connection, StartupSyncPaths) {
    struct Case {
        const char* name;
        std::function<void(Connection&)> arrange;
        std::size_t status_requests;
        std::optional<std::string> log_prefix;
    };
    const Case cases[] = {
        // no tokens at all: nothing is asked and nothing logged
        {"signed out",
         [](Connection& t) {
             t.app.set_secret(SecretKind::api_token, "");
             t.app.set_secret(SecretKind::refresh_token, "");
         },
         0, std::nullopt},
        // the user turned auto-connect off: refreshed, not connected
        {"auto-connect off", [](Connection& t) { t.app.configure([](auto& c) { c.connect_worker_on_launch = false; }); },
         1, std::nullopt},
        // the registration refresh fails
        {"status refused",
         [](Connection& t) {
             t.service.route("GET", "/servers/me/status", FakeService::answer(500, {{"error", "down"}}));
         },
         1, "Failed to refresh renderer registration on startup: HTTP error: "},
        // the namespace is refused
        {"refused",
         [](Connection& t) {
             socket_control(t.service, "PUT", "script",
                            {{"mode", "refuse"}, {"refusal", {{"message", "not today"}}}});
         },
         2, "Failed to auto-connect renderer on startup: process error: not today"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.arrange(*this);
        service.clear_requests();
        app.sink().clear();
        app.run(startup_sync(app.app()));
        EXPECT_EQ(service.requests_to("GET", "/servers/me/status").size(), c.status_requests);
        auto logs = app.sink().logs();
        if (c.log_prefix) {
            EXPECT_TRUE(std::any_of(logs.begin(), logs.end(),
                                    [&](const std::string& l) { return l.starts_with(*c.log_prefix); }))
                << (logs.empty() ? "" : logs.front());
        } else {
            EXPECT_TRUE(logs.empty()) << logs.front();
        }
        EXPECT_NE(status(), WorkerConnectionStatus::connected);
        wait_until([&] { return status() != WorkerConnectionStatus::connecting; });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace
}  // namespace ravo::worker
