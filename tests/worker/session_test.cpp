// The worker session against the fake service's Socket.IO server and its
// raw WebSocket server.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "fake_service.h"
#include "socket_harness.h"
#include "support/runtime.h"
#include "test_app.h"
#include "worker/session.h"

namespace ravo::worker {
namespace {

namespace asio = boost::asio;
using test::FakeService;
using test::has_frame;
using test::socket_control;
using test::socket_frames;
using test::TestApp;
using test::wait_until;

// Jobs the session handed over, with their cancel signals; finish() plays
// the end of a job.
struct JobLog {
    struct Entry {
        JobAssignment job;
        std::string token;
        StopSignal::Receiver cancel;
        std::function<void()> on_finished;
        std::shared_ptr<Outbox> outbox;
    };
    std::mutex mutex;
    std::vector<Entry> jobs;

    JobRunner runner() {
        return [this](state::AppHandle, JobAssignment job, std::string token, std::shared_ptr<Outbox> outbox,
                      StopSignal::Receiver cancel, std::function<void()> on_finished) {
            std::lock_guard lock(mutex);
            jobs.push_back({std::move(job), std::move(token), std::move(cancel), std::move(on_finished),
                            std::move(outbox)});
        };
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return jobs.size();
    }
    Entry& at(std::size_t i) {
        std::lock_guard lock(mutex);
        return jobs.at(i);
    }
};

nlohmann::json job_payload(std::string id) {
    return {{"id", id},
            {"userId", "u-1"},
            {"renderMode", "REPLAY"},
            {"outputUploadUrl", "https://up.example/put"},
            {"outputStorageKey", "videos/" + id},
            {"maxOutputSizeBytes", 1000},
            {"resolution", {{"width", 1280}, {"height", 720}, {"fps", 60}}}};
}

std::string ready_frame() { return "42/workers,[\"worker:ready\"]"; }

class Session : public ::testing::Test {
protected:
    void SetUp() override {
        app.configure([&](state::AppConfig& c) {
            c.api_url = service.api_url();
            c.server_name = "Render PC";
            c.server_gpu = " unknown ";
        });
    }
    void TearDown() override {
        stop_session();
        // Jobs still held would keep their senders; let them go first.
        jobs.jobs.clear();
    }

    // Starts the session on the runtime with the given API base.
    void start(std::optional<std::string> api = std::nullopt, bool real_jobs = false) {
        if (api) app.configure([&](state::AppConfig& c) { c.api_url = *api; });
        auto [stop_sender, stop_receiver] = StopSignal::make();
        stop.emplace(std::move(stop_sender));
        auto [ack_sender, ack_receiver] = ConnectAck::make(app.app().runtime()->context().get_executor());
        ack.emplace(std::move(ack_receiver));
        SessionOptions options;
        if (!real_jobs) options.run_job = jobs.runner();
        ended = asio::co_spawn(app.app().runtime()->context(),
                               run_worker_session(app.app(), "worker-tok", std::move(stop_receiver),
                                                  std::move(ack_sender), std::move(options)),
                               asio::use_future);
    }
    ConnectAck::Outcome wait_ack(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return app.run(ack->wait(limit));
    }
    Result<void> result(std::chrono::seconds limit = std::chrono::seconds(10)) {
        if (ended.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << "session did not end";
            std::abort();
        }
        return ended.get();
    }
    void stop_session() {
        if (stop) {
            stop->fire();
            stop.reset();
        }
        if (ended.valid()) (void)result();
    }
    void script(nlohmann::json s) { socket_control(service, "PUT", "script", s); }
    void emit(nlohmann::json event) { socket_control(service, "POST", "emit", event); }
    std::vector<std::string> frames() { return socket_frames(service); }
    bool sent(std::string frame) {
        return wait_until([&] { return has_frame(frames(), frame); });
    }

    FakeService service;
    TestApp app;
    JobLog jobs;
    std::optional<StopSignal::Sender> stop;
    std::optional<ConnectAck::Receiver> ack;
    std::future<Result<void>> ended;
};

TEST_F(Session, JoinsTheNamespaceAndSaysReady) {
    start();
    auto outcome = wait_ack();
    ASSERT_EQ(outcome.kind, ConnectAck::Outcome::Kind::accepted);
    EXPECT_EQ(app.app().state().with_runtime([](state::RuntimeData& d) { return d.worker_status; }),
              state::WorkerConnectionStatus::connected);
    ASSERT_TRUE(sent(ready_frame())) << test::socket_state(service).dump();
    auto all = frames();
    EXPECT_TRUE(has_frame(all, "40/workers,{\"gpu\":\"Unknown\",\"machineName\":\"Render PC\",\"os\":\"Windows "
                               "x86_64\",\"protocolVersion\":2,\"token\":\"worker-tok\"}"));
    auto auth = test::socket_state(service)["auth"];
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_EQ(auth[0]["token"], "worker-tok");

    stop_session();
    EXPECT_EQ(app.app().state().with_runtime([](state::RuntimeData& d) { return d.worker_status; }),
              state::WorkerConnectionStatus::connected);  // the supervisor sets the end status, not the session
}

TEST_F(Session, AnswersEveryPing) {
    start();
    ASSERT_EQ(wait_ack().kind, ConnectAck::Outcome::Kind::accepted);
    // The fake pings every 400 ms; two pongs show the answer is not one-off.
    ASSERT_TRUE(wait_until([&] {
        auto all = frames();
        return std::count(all.begin(), all.end(), "3") >= 2;
    }));
    stop_session();
}

TEST_F(Session, RefusalEndsTheSessionWithItsReason) {
    script({{"mode", "refuse"}, {"refusal", {{"message", "invalid worker token"}}}});
    start();
    auto outcome = wait_ack();
    ASSERT_EQ(outcome.kind, ConnectAck::Outcome::Kind::refused);
    EXPECT_EQ(outcome.reason, "invalid worker token");
    auto ended_with = result();
    ASSERT_FALSE(ended_with);
    EXPECT_EQ(ended_with.error().display(), "process error: invalid worker token");
}

TEST_F(Session, AssignedJobGoesToTheRunnerAndASecondIsRefused) {
    start();
    ASSERT_EQ(wait_ack().kind, ConnectAck::Outcome::Kind::accepted);
    auto first = job_payload("job-1");
    first["attemptId"] = "att-1";
    emit({"job:assigned", first});
    ASSERT_TRUE(wait_until([&] { return jobs.size() == 1; }));
    EXPECT_EQ(jobs.at(0).job.id, "job-1");
    EXPECT_EQ(jobs.at(0).token, "worker-tok");
    EXPECT_EQ(app.app().state().with_runtime([](state::RuntimeData& d) { return d.active_job_id; }), "job-1");
    EXPECT_TRUE(wait_until([&] {
        auto logs = app.sink().logs();
        return std::find(logs.begin(), logs.end(), "Worker job assigned job-1") != logs.end();
    }));

    auto second = job_payload("job-2");
    second["attemptId"] = "   ";  // blank: the id stands in
    emit({"job:assigned", second});
    ASSERT_TRUE(sent("42/workers,[\"worker:error\",{\"attemptId\":\"job-2\",\"error\":\"Worker is already rendering "
                     "another job\",\"jobId\":\"job-2\"}]"));
    EXPECT_EQ(jobs.size(), 1u);
    EXPECT_FALSE(jobs.at(0).cancel.stopped());
    EXPECT_EQ(app.app().state().with_runtime([](state::RuntimeData& d) { return d.active_job_id; }), "job-1");

    // Once the first job has finished, the slot takes a new one.
    jobs.at(0).on_finished();
    emit({"job:assigned", job_payload("job-3")});
    ASSERT_TRUE(wait_until([&] { return jobs.size() == 2; }));
    EXPECT_EQ(jobs.at(1).job.id, "job-3");

    // The runner's outbox reaches the socket.
    jobs.at(1).outbox->send("worker:heartbeat", R"({"jobId":"job-3","attemptId":"job-3"})");
    EXPECT_TRUE(sent("42/workers,[\"worker:heartbeat\",{\"attemptId\":\"job-3\",\"jobId\":\"job-3\"}]"));

    // Stopping cancels the running job.
    stop_session();
    EXPECT_TRUE(jobs.at(1).cancel.stopped());
    EXPECT_TRUE(jobs.at(1).outbox->is_closed());
}

// The production job task: a job it refuses goes back as "worker:error",
// then the slot is free again and the worker says it is ready.
TEST_F(Session, RealJobTaskReportsAndFreesTheSlot) {
    start(std::nullopt, true);
    ASSERT_EQ(wait_ack().kind, ConnectAck::Outcome::Kind::accepted);
    auto job = job_payload("job-9");
    job["resolution"] = {{"width", 1}, {"height", 1}, {"fps", 1}};
    emit({"job:assigned", job});
    ASSERT_TRUE(wait_until([&] {
        auto all = frames();
        return std::count(all.begin(), all.end(), ready_frame()) >= 2;
    })) << test::socket_state(service).dump();
    auto all = frames();
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const std::string& f) {
        return f.starts_with("42/workers,[\"worker:error\",{\"attemptId\":\"job-9\",\"error\":\"invalid input: ");
    }));
    EXPECT_TRUE(wait_until([&] {
        return !app.app().state().with_runtime([](state::RuntimeData& d) { return d.active_job_id; }).has_value();
    }));
    // The slot is free: a new job is not refused as busy.
    emit({"job:assigned", job_payload("job-10")});
    EXPECT_TRUE(wait_until([&] {
        auto logs = app.sink().logs();
        return std::find(logs.begin(), logs.end(), "Worker job assigned job-10") != logs.end();
    }));
    EXPECT_FALSE(has_frame(frames(), "42/workers,[\"worker:error\",{\"attemptId\":\"job-10\",\"error\":\"Worker is "
                                     "already rendering another job\",\"jobId\":\"job-10\"}]"));
}

TEST_F(Session, CancelMatchesTheJobIdOnly) {
    start();
    ASSERT_EQ(wait_ack().kind, ConnectAck::Outcome::Kind::accepted);
    auto job = job_payload("job-1");
    job["attemptId"] = "att-1";
    emit({"job:assigned", job});
    ASSERT_TRUE(wait_until([&] { return jobs.size() == 1; }));

    emit({"job:cancel", {{"jobId", "att-1"}}});  // the attempt id is not the job id
    emit({"job:cancel", {{"jobId", 7}}});        // not a string: compared as ""
    emit({"job:cancel", {{"jobId", "other"}}});
    emit({"job:cancel", {{"jobId", "job-1"}}});
    ASSERT_TRUE(wait_until([&] { return jobs.at(0).cancel.stopped(); }));
    auto logs = app.sink().logs();
    EXPECT_EQ(std::count(logs.begin(), logs.end(), "Worker job cancel requested job-1"), 1);
    EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                            [](const std::string& l) { return l.starts_with("Worker job cancel requested"); }),
              1);
}

TEST_F(Session, ServerDisconnectEndsNormallyAndCancelsTheJob) {
    start();
    ASSERT_EQ(wait_ack().kind, ConnectAck::Outcome::Kind::accepted);
    emit({"job:assigned", job_payload("job-1")});
    ASSERT_TRUE(wait_until([&] { return jobs.size() == 1; }));
    socket_control(service, "POST", "disconnect", nlohmann::json::object());
    auto ended_with = result();
    EXPECT_TRUE(ended_with.has_value()) << ended_with.error().display();
    EXPECT_TRUE(jobs.at(0).cancel.stopped());
    stop.reset();
}

TEST_F(Session, BadJobPayloadEndsWithAJsonError) {
    start();
    ASSERT_EQ(wait_ack().kind, ConnectAck::Outcome::Kind::accepted);
    emit({"job:assigned"});  // no payload at all
    auto ended_with = result();
    ASSERT_FALSE(ended_with);
    EXPECT_EQ(ended_with.error().kind, ErrorKind::json);
    EXPECT_EQ(jobs.size(), 0u);
}

TEST_F(Session, UnreachableServiceIsAWebSocketErrorAndTheAckCloses) {
    service.stop();
    start();
    auto outcome = wait_ack();
    EXPECT_EQ(outcome.kind, ConnectAck::Outcome::Kind::closed);
    auto ended_with = result();
    ASSERT_FALSE(ended_with);
    EXPECT_EQ(ended_with.error().kind, ErrorKind::websocket);
}

TEST_F(Session, InsecureRemoteBaseIsRefusedBeforeConnecting) {
    start("http://example.com/api/v1");
    auto ended_with = result();
    ASSERT_FALSE(ended_with);
    EXPECT_EQ(ended_with.error().display(),
              "invalid input: worker socket URL must use HTTPS unless it targets localhost");
}

TEST_F(Session, RawFramesFollowTheDispatchRules) {
    int raw_port = test::socket_state(service)["rawPort"].get<int>();
    socket_control(service, "PUT", "raw",
                   {{"frames",
                     {"0{\"sid\":\"x\"}", "0again", "2probe", "44/workers,not json", "42[\"job:assigned\",{}]",
                      "40/workers", "40/workers,{\"sid\":\"y\"}", "2", "42/workers,[\"other:event\",{}]",
                      "42/workers,[\"job:cancel\"]"}},
                    {"closeAfterMs", 300}});
    start("http://127.0.0.1:" + std::to_string(raw_port) + "/api/v1");
    ASSERT_EQ(wait_ack().kind, ConnectAck::Outcome::Kind::accepted);
    auto ended_with = result();  // the server's close frame ends it normally
    ASSERT_TRUE(ended_with.has_value()) << ended_with.error().display();
    auto raw = socket_frames(service, "rawFrames");
    std::vector<std::string> connects, pongs, readies;
    for (const auto& f : raw) {
        if (f.starts_with("40/workers,")) connects.push_back(f);
        if (f == "3") pongs.push_back(f);
        if (f == ready_frame()) readies.push_back(f);
    }
    EXPECT_EQ(connects.size(), 2u);  // one per open packet
    EXPECT_EQ(pongs.size(), 1u);     // "2probe" is not a ping
    EXPECT_EQ(readies.size(), 2u);   // every acknowledgement says ready again
    EXPECT_EQ(raw.size(), 5u);
    stop.reset();
}

TEST_F(Session, StopWhileConnectingEndsNormally) {
    // Fired at once, while the connection is still being opened.
    script({{"mode", "silent"}});
    start();
    stop->fire();
    auto ended_with = result();
    EXPECT_TRUE(ended_with.has_value()) << ended_with.error().display();
    EXPECT_EQ(wait_ack().kind, ConnectAck::Outcome::Kind::closed);
}

asio::awaitable<Result<WebSocketMessage>> read_once(std::shared_ptr<WebSocketClient> client) {
    co_return co_await client->read();
}

// Building and dropping the client, idle and in the middle of a read, never
// hangs and leaks no running operation.
TEST(WebSocketClient, CreateAndDestroyInALoop) {
    FakeService service;
    Runtime runtime(2);
    for (int i = 0; i < 20; ++i) {
        auto strand = asio::make_strand(runtime.context());
        { WebSocketClient idle(strand); }
        auto busy = std::make_shared<WebSocketClient>(strand);
        auto url = "ws://127.0.0.1:" + std::to_string(service.port()) + "/socket.io/?EIO=4&transport=websocket";
        auto connected = asio::co_spawn(strand, busy->connect(url), asio::use_future).get();
        ASSERT_TRUE(connected.has_value()) << connected.error().display();
        auto reading = asio::co_spawn(strand, read_once(busy), asio::use_future);
        if (i % 2 == 0) {
            busy->close();
            ASSERT_EQ(reading.wait_for(std::chrono::seconds(5)), std::future_status::ready);
            auto message = reading.get();
            // the open packet may have won the race; otherwise the read ends
            if (message) {
                EXPECT_TRUE(message->kind == WebSocketMessage::Kind::end ||
                            message->kind == WebSocketMessage::Kind::text);
            }
        }
        busy.reset();  // the read still holds it; dropping ours must not block
        if (reading.valid()) {
            // Closing from outside ends the read that still runs.
            ASSERT_EQ(reading.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        }
    }
}

TEST(WebSocketClient, TlsToAPlainPeerFailsCleanly) {
    FakeService service;
    Runtime runtime(2);
    auto strand = asio::make_strand(runtime.context());
    auto client = std::make_shared<WebSocketClient>(strand);
    auto url = "wss://127.0.0.1:" + std::to_string(service.port()) + "/socket.io/?EIO=4&transport=websocket";
    auto connected = asio::co_spawn(strand, client->connect(url), asio::use_future).get();
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().kind, ErrorKind::websocket);
    EXPECT_TRUE(connected.error().message.starts_with("tls handshake: ")) << connected.error().message;
}

}  // namespace
}  // namespace ravo::worker
