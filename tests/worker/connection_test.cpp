// connect_worker, its supervisor and the start-up synchronisation against
// the fake service (REST and worker socket).
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "fake_service.h"
#include "socket_harness.h"
#include "state/settings.h"
#include "support/http_client.h"
#include "test_app.h"
#include "worker/connection.h"
#include "worker/process_state.h"
#include "worker/registration.h"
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
    Result<void> connect(ConnectOptions options = {}) { return app.run(connect_worker(app.app(), std::move(options))); }
    std::optional<std::string> active_job() {
        return app.app().state().with_runtime([](state::RuntimeData& d) { return d.active_job_id; });
    }
    bool any_log_starts_with(std::string_view prefix) {
        auto logs = app.sink().logs();
        return std::any_of(logs.begin(), logs.end(), [&](const std::string& l) { return l.starts_with(prefix); });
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
    ConnectOptions options;
    options.ack_wait = std::chrono::milliseconds(400);
    auto connected = connect(std::move(options));
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().display(), "process error: worker socket connection timeout");
    EXPECT_EQ(app.app().state().with_runtime([](state::RuntimeData& d) { return d.worker_stop.has_value(); }), false);
    // The stopped session ends normally, and its supervisor says so.
    EXPECT_TRUE(wait_until([&] { return status() == WorkerConnectionStatus::disconnected; }));
}

TEST_F(Connection, RefusalsBeforeAnySession) {
    // Active, but without the worker record that would bring the
    // registration fields in line: the stored ones decide.
    const auto active_without_worker = FakeService::answer(
        200, {{"data", {{"registered", true}, {"status", "ACTIVE"}, {"slots", {{"slots", 2}, {"total", 10}}}}}});
    struct Case {
        const char* name;
        std::function<void(Connection&)> arrange;
        const char* want;
        bool token_left;
        std::size_t token_requests;
    };
    const Case cases[] = {
        // signed out: nothing is asked of the worker endpoints
        {"signed out", [](Connection& t) { t.app.set_secret(SecretKind::api_token, ""); },
         "authentication error: login required to connect worker", true, 0},
        // the registration is no longer active: the worker token goes
        {"inactive", [](Connection& t) { t.service.route("GET", "/servers/me/status", status_answer(false)); },
         "authentication error: this account does not own an active renderer registration", false, 0},
        // registered, but to another account than the one signed in
        {"another account's registration",
         [&](Connection& t) {
             t.service.route("GET", "/servers/me/status", active_without_worker);
             t.app.configure([](state::AppConfig& c) { c.registered_user_id = "u-2"; });
         },
         "authentication error: this account does not own an active renderer registration", false, 0},
        // not marked as a server here and no worker token stored
        {"worker token missing",
         [&](Connection& t) {
             t.service.route("GET", "/servers/me/status", active_without_worker);
             t.app.configure([](state::AppConfig& c) { c.is_server = false; });
             t.app.set_secret(SecretKind::worker_token, "");
         },
         "authentication error: worker token missing; register this PC first", false, 0},
        // the token request is refused: the old token stays, no session starts
        {"token refused",
         [](Connection& t) {
             t.service.route("POST", "/servers/me/token", FakeService::answer(403, {{"error", "no"}}));
         },
         "HTTP error: HTTP status client error (403 Forbidden) for url", true, 1},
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
        EXPECT_EQ(app.secret(SecretKind::worker_token).has_value(), c.token_left);
        EXPECT_EQ(test::socket_state(service)["connections"], 0);
        EXPECT_EQ(service.requests_to("POST", "/servers/me/token").size(), c.token_requests);
    }
}

// The service ending the namespace session ("41/workers," from
// socket.disconnect()) while keeping the connection: the session ends
// normally and the status says so.
TEST_F(Connection, ServiceEndingTheSessionSetsDisconnected) {
    ASSERT_TRUE(connect().has_value());
    ASSERT_EQ(status(), WorkerConnectionStatus::connected);
    socket_control(service, "POST", "disconnect", {{"close", false}});
    EXPECT_TRUE(wait_until([&] { return status() == WorkerConnectionStatus::disconnected; }));
    EXPECT_FALSE(any_log_starts_with("Worker socket error"));
    EXPECT_FALSE(app.app().state().with_runtime([](state::RuntimeData& d) { return d.worker_stop.has_value(); }));
}

// A service that stops answering without closing anything (a frozen
// process): past its own pingInterval + pingTimeout the session ends with an
// error, and the running job is left to finish.
TEST_F(Connection, FrozenServiceEndsTheSessionWithAnError) {
    socket_control(service, "PUT", "ping", {{"interval", 300}, {"timeout", 300}});
    test::JobLog jobs;
    ConnectOptions options;
    options.session.run_job = jobs.runner();
    ASSERT_TRUE(connect(std::move(options)).has_value());
    socket_control(service, "POST", "emit", {"job:assigned", test::job_payload("job-1")});
    ASSERT_TRUE(wait_until([&] { return jobs.size() == 1; }));

    test::Freeze freeze(service);
    const auto frozen = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] { return status() == WorkerConnectionStatus::error; }));
    const auto took = std::chrono::steady_clock::now() - frozen;
    freeze.thaw();
    // 600 ms of silence allowed, and a margin for a busy machine
    EXPECT_LT(took, std::chrono::milliseconds(600 + 1500));
    EXPECT_TRUE(logged("Worker socket error: WebSocket error: read: no message from the service for 600 ms"));
    EXPECT_FALSE(jobs.at(0).cancel.stopped());
    EXPECT_EQ(active_job(), "job-1");  // still running: it clears its own id
    jobs.at(0).on_finished();
}

// A job that outlives its error-ended session still holds the one job slot
// of the process: the next session refuses a new job as busy, and takes one
// again once the old job has ended.
TEST_F(Connection, JobOutlivingItsSessionBlocksTheNext) {
    test::JobLog jobs;
    auto options = [&] {
        ConnectOptions o;
        o.session.run_job = jobs.runner();
        return o;
    };
    auto emit = [&](nlohmann::json event) { socket_control(service, "POST", "emit", event); };
    ASSERT_TRUE(connect(options()).has_value());
    emit({"job:assigned", test::job_payload("job-a")});
    ASSERT_TRUE(wait_until([&] { return jobs.size() == 1; }));
    emit({"job:assigned"});  // not a job: the session ends with a JSON error
    ASSERT_TRUE(wait_until([&] { return status() == WorkerConnectionStatus::error; }));
    EXPECT_FALSE(jobs.at(0).cancel.stopped());
    EXPECT_EQ(active_job(), "job-a");

    ASSERT_TRUE(connect(options()).has_value());
    emit({"job:assigned", test::job_payload("job-b")});
    EXPECT_TRUE(wait_until([&] { return test::has_frame(test::socket_frames(service), test::busy_frame("job-b")); }));
    EXPECT_EQ(jobs.size(), 1u);
    EXPECT_EQ(active_job(), "job-a");

    // The old job ends as the job task ends it: the slot, then its own id.
    jobs.at(0).on_finished();
    EXPECT_EQ(active_job(), std::nullopt);
    EXPECT_EQ(status(), WorkerConnectionStatus::connected);
    emit({"job:assigned", test::job_payload("job-c")});
    ASSERT_TRUE(wait_until([&] { return jobs.size() == 2; }));
    EXPECT_EQ(jobs.at(1).job.id, "job-c");
    EXPECT_EQ(active_job(), "job-c");
}

// Two connects at once (a click during the start-up synchronisation): one
// token request, one socket, and both callers hear the same success.
TEST_F(Connection, OverlappingConnectsShareOneSequence) {
    // A slow token answer keeps the first sequence under way while the
    // second call arrives.
    auto token = FakeService::answer(200, {{"data", {{"token", "fresh-worker"}, {"clientId", "client-1"}}}});
    token["delayMs"] = 300;
    service.route("POST", "/servers/me/token", token);
    auto& context = app.app().runtime()->context();
    auto first = boost::asio::co_spawn(context, connect_worker(app.app()), boost::asio::use_future);
    auto second = boost::asio::co_spawn(context, connect_worker(app.app()), boost::asio::use_future);
    for (auto* outcome : {&first, &second}) {
        ASSERT_EQ(outcome->wait_for(std::chrono::seconds(20)), std::future_status::ready);
        auto connected = outcome->get();
        EXPECT_TRUE(connected.has_value()) << connected.error().display();
    }
    EXPECT_EQ(status(), WorkerConnectionStatus::connected);
    EXPECT_EQ(service.requests_to("POST", "/servers/me/token").size(), 1u);
    EXPECT_EQ(test::socket_state(service)["connections"], 1);
    EXPECT_FALSE(any_log_starts_with("Worker socket error"));
}

// A Disconnect while a connect is still under way (its status refresh or
// its token request unanswered) wins: the connect fails, no session joins,
// and serverAutoReconnect stays false.
TEST_F(Connection, DisconnectDuringAConnectWins) {
    struct Case {
        const char* name;
        std::string method;
        std::string path;
        nlohmann::json answer;
    };
    const Case cases[] = {
        {"during the status refresh", "GET", "/servers/me/status", status_answer(true)},
        {"during the token request", "POST", "/servers/me/token",
         FakeService::answer(200, {{"data", {{"token", "fresh-worker"}, {"clientId", "client-1"}}}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto slow = c.answer;
        slow["delayMs"] = 800;
        service.route(c.method, c.path, slow);
        service.clear_requests();
        app.sink().clear();
        auto connecting = boost::asio::co_spawn(app.app().runtime()->context(), connect_worker(app.app()),
                                                boost::asio::use_future);
        ASSERT_TRUE(wait_until([&] { return !service.requests_to(c.method, c.path).empty(); }));
        ASSERT_TRUE(app.run(disconnect_worker(app.app())).has_value());
        ASSERT_EQ(connecting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        auto connected = connecting.get();
        ASSERT_FALSE(connected);
        EXPECT_EQ(connected.error().display(), "process error: worker connection cancelled by a disconnect");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(status(), WorkerConnectionStatus::disconnected);
        EXPECT_FALSE(app.config().server_auto_reconnect);
        EXPECT_EQ(test::socket_state(service)["joined"], 0);
        EXPECT_EQ(app.sink().logs().back(), "Worker disconnected");
        service.route(c.method, c.path, c.answer);
    }
    // A connect after the Disconnect goes through.
    ASSERT_TRUE(connect().has_value());
    EXPECT_TRUE(app.config().server_auto_reconnect);
}

// A TCP port that accepts connections (the kernel completes them) and never
// says a word: a TLS handshake with it never ends.
class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() {
        if (fd_ >= 0) ::close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Every JSON request of the client has a connect limit and a limit for the
// whole exchange, so the commands that wait for one cannot hang on a
// service that accepts and never answers. Streamed transfers keep their
// own rules.
TEST_F(Connection, RequestsToAServiceThatNeverAnswersAreBounded) {
    using std::chrono::milliseconds;
    app.app().state().client().set_json_limits({milliseconds(200), milliseconds(1500)});
    SilentListener silent;
    ASSERT_NE(silent.port(), 0);
    const nlohmann::json hang = {{"hang", true}};
    service.route("PATCH", "/servers/me", hang);
    service.route("DELETE", "/servers/me", hang);
    const std::string silent_api = "https://127.0.0.1:" + std::to_string(silent.port()) + "/api/v1";

    struct Case {
        const char* name;
        std::string api;
        bool removal;  // remove_server, else disconnect_worker
        milliseconds at_least;
        milliseconds below;
    };
    const Case cases[] = {
        // the notice is a courtesy: its time-out is ignored
        {"disconnect, never answered", service.api_url(), false, milliseconds(1400), milliseconds(6000)},
        // the removal's own request fails with the time-out
        {"remove, never answered", service.api_url(), true, milliseconds(1400), milliseconds(6000)},
        // the connect limit ends it well before the whole limit would
        {"disconnect, TLS never completes", silent_api, false, milliseconds(0), milliseconds(1200)},
        {"remove, TLS never completes", silent_api, true, milliseconds(0), milliseconds(1200)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app.configure([&](state::AppConfig& config) { config.api_url = c.api; });
        const auto started = std::chrono::steady_clock::now();
        auto done = c.removal ? app.run(remove_server(app.app())) : app.run(disconnect_worker(app.app()));
        const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
        EXPECT_GE(took, c.at_least);
        EXPECT_LT(took, c.below);
        if (c.removal) {
            ASSERT_FALSE(done);
            EXPECT_NE(done.error().display().find("timed out"), std::string::npos) << done.error().display();
        } else {
            EXPECT_TRUE(done.has_value()) << done.error().display();
            EXPECT_EQ(status(), WorkerConnectionStatus::disconnected);
        }
    }

    // A streamed transfer is no JSON exchange: an answer slower than the
    // whole limit still arrives.
    auto slow = FakeService::answer(200, "body");
    slow["delayMs"] = 2000;
    service.route("GET", "/slow-file", slow);
    auto request = http::Request::get(service.api_url() + "/slow-file");
    auto received = std::make_shared<std::string>();
    request.on_chunk = [received](std::span<const std::byte> chunk) {
        received->append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        return true;
    };
    auto outcome = app.run(app.app().state().client().transfer(std::move(request)));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().error.display();
    EXPECT_EQ(*received, "\"body\"");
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
        int connections = 0;  // sockets opened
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
        // the access token needs a refresh, and the refresh request fails
        {"session refresh fails",
         [](Connection& t) {
             t.app.set_secret(SecretKind::api_token, test::jwt_expiring_in(-10));
             t.app.set_secret(SecretKind::refresh_token, "refresh-1");
             t.service.route("POST", "/auth/refresh", FakeService::answer(500, {{"error", "down"}}));
         },
         0, "Failed to refresh desktop session on startup: HTTP error: "},
        // the worker token request is refused: no session is started
        {"token refused",
         [](Connection& t) {
             t.service.route("POST", "/servers/me/token", FakeService::answer(403, {{"error", "no"}}));
         },
         2, "Failed to auto-connect renderer on startup: HTTP error: HTTP status client error (403 Forbidden) for url"},
        // the namespace is refused (last: the socket script stays)
        {"refused",
         [](Connection& t) {
             socket_control(t.service, "PUT", "script",
                            {{"mode", "refuse"}, {"refusal", {{"message", "not today"}}}});
         },
         2, "Failed to auto-connect renderer on startup: process error: not today", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.arrange(*this);
        service.clear_requests();
        app.sink().clear();
        const int connections_before = test::socket_state(service)["connections"].get<int>();
        app.run(startup_sync(app.app()));
        EXPECT_EQ(service.requests_to("GET", "/servers/me/status").size(), c.status_requests);
        EXPECT_EQ(test::socket_state(service)["connections"].get<int>() - connections_before, c.connections);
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

// Settings that can no longer be read once the registration is refreshed:
// the synchronisation stops with its own line. The registration is
// refreshed from the local settings (the status request answers 404), and
// the settings are damaged while its slot request is out.
TEST_F(Connection, StartupSyncLogsSettingsUnreadableAfterTheRefresh) {
    service.route("GET", "/servers/me/status", FakeService::answer(404, {{"error", "gone"}}));
    auto slots = FakeService::answer(200, {{"slots", 3}});
    slots["delayMs"] = 500;
    service.route("GET", "/servers/slots", slots);
    auto synced = boost::asio::co_spawn(app.app().runtime()->context(), startup_sync(app.app()),
                                        boost::asio::use_future);
    ASSERT_TRUE(wait_until([&] { return !service.requests_to("GET", "/servers/slots").empty(); }));
    {
        std::ofstream damaged(app.paths().config_file, std::ios::trunc);
        damaged << "{";
    }
    ASSERT_EQ(synced.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(any_log_starts_with("Failed to load desktop config after startup sync: JSON error: "))
        << test::socket_state(service).dump();
    EXPECT_EQ(test::socket_state(service)["connections"], 0);
}

}  // namespace
}  // namespace ravo::worker
