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
#include "test_support/build_paths.h"
#include "http/test_peer.h"
#include "state/history.h"
#include "test_support/temp_dir.h"
#include "render/job_task.h"
#include "worker/session.h"

namespace ravo::worker {
namespace {

namespace asio = boost::asio;
using test::FakeService;
using test::has_frame;
using test::socket_control;
using test::socket_frames;
using test::JobLog;
using test::job_payload;
using test::TestApp;
using test::wait_until;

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
    void start(std::optional<std::string> api = std::nullopt, bool real_jobs = false, SessionOptions options = {}) {
        if (api) app.configure([&](state::AppConfig& c) { c.api_url = *api; });
        auto [stop_sender, stop_receiver] = StopSignal::make();
        stop.emplace(std::move(stop_sender));
        auto [ack_sender, ack_receiver] = ConnectAck::make(app.app().runtime()->context().get_executor());
        ack.emplace(std::move(ack_receiver));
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
    ASSERT_TRUE(sent(test::busy_frame("job-2")));
    EXPECT_EQ(jobs.size(), 1u);
    EXPECT_FALSE(jobs.at(0).cancel.stopped());
    EXPECT_EQ(app.app().state().with_runtime([](state::RuntimeData& d) { return d.active_job_id; }), "job-1");

    // Once the first job has finished, the slot takes a new one.
    jobs.at(0).on_finished();
    emit({"job:assigned", job_payload("job-3")});
    ASSERT_TRUE(wait_until([&] { return jobs.size() == 2; }));
    EXPECT_EQ(jobs.at(1).job.id, "job-3");

    // The runner's outbox reaches the socket.
    ASSERT_TRUE(jobs.at(1).outbox->send("worker:heartbeat", R"({"jobId":"job-3","attemptId":"job-3"})"));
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

// The end of a production job, in this order: the report, the session's
// end of the job (the slot and then the job's own id), "worker:ready". A
// service that assigns the next job on "worker:ready" finds the slot free
// and the old id gone.
TEST_F(Session, JobEndsInOrderBeforeReady) {
    struct Step {
        std::string what;
        std::optional<std::string> active_id;
        bool slot_held = false;
        std::size_t events = 0;  // emitted before this step
    };
    auto steps = std::make_shared<std::vector<Step>>();
    auto steps_mutex = std::make_shared<std::mutex>();
    auto note = [this, steps, steps_mutex](std::string what) {
        auto process = worker_process(app.app());
        bool held = false;
        {
            std::lock_guard lock(process->job_slot.mutex);
            held = process->job_slot.job.has_value();
        }
        auto id = app.app().state().with_runtime([](state::RuntimeData& d) { return d.active_job_id; });
        std::lock_guard lock(*steps_mutex);
        steps->push_back({std::move(what), std::move(id), held, app.sink().events().size()});
    };
    // Passes the job's events on to the session, noting each.
    class NotingOutbox final : public render::Outbox {
    public:
        NotingOutbox(std::shared_ptr<render::Outbox> inner, std::function<void(std::string)> note)
            : inner_(std::move(inner)), note_(std::move(note)) {}
        Result<void> send(std::string event, std::string payload) override {
            note_(event);
            return inner_->send(std::move(event), std::move(payload));
        }
        void deliver(std::string event, std::string payload, Written written) override {
            note_(event);
            inner_->deliver(std::move(event), std::move(payload), std::move(written));
        }
        bool is_closed() const override { return inner_->is_closed(); }

    private:
        std::shared_ptr<render::Outbox> inner_;
        std::function<void(std::string)> note_;
    };
    SessionOptions options;
    options.run_job = [note](state::AppHandle app, render::JobAssignment job, std::string token,
                             std::shared_ptr<render::Outbox> outbox, StopSignal::Receiver cancel,
                             render::JobFinished on_finished) {
        render::start_job_task(std::move(app), std::move(job), std::move(token),
                               std::make_shared<NotingOutbox>(std::move(outbox), note), std::move(cancel),
                               [note, on_finished = std::move(on_finished)] {
                                   note("end of job");
                                   auto ready_to = on_finished();
                                   return ready_to ? std::make_shared<NotingOutbox>(ready_to, note) : nullptr;
                               });
    };
    start(std::nullopt, true, std::move(options));
    ASSERT_EQ(wait_ack().kind, ConnectAck::Outcome::Kind::accepted);
    auto job = job_payload("job-9");
    job["resolution"] = {{"width", 1}, {"height", 1}, {"fps", 1}};  // refused: "worker:error"
    emit({"job:assigned", job});
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(*steps_mutex);
        return !steps->empty() && steps->back().what == "worker:ready";
    }));
    std::lock_guard lock(*steps_mutex);
    std::vector<std::string> order;
    for (const auto& s : *steps)
        if (s.what != "worker:heartbeat" && s.what != "worker:progress") order.push_back(s.what);
    EXPECT_EQ(order, (std::vector<std::string>{"worker:error", "end of job", "worker:ready"}));
    const Step& end = *std::find_if(steps->begin(), steps->end(), [](const Step& s) { return s.what == "end of job"; });
    EXPECT_EQ(end.active_id, "job-9");
    EXPECT_TRUE(end.slot_held);
    const Step& ready = steps->back();
    EXPECT_EQ(ready.active_id, std::nullopt);
    EXPECT_FALSE(ready.slot_held);
    // The id was cleared, with its "app:state", between the two.
    const auto events = app.sink().events();
    bool cleared_between = false;
    for (std::size_t i = end.events; i < ready.events && i < events.size(); ++i) {
        if (events[i].name != "app:state") continue;
        auto snapshot = nlohmann::json::parse(events[i].payload, nullptr, false);
        if (!snapshot.is_discarded() && snapshot["runtime"]["activeJobId"].is_null()) cleared_between = true;
    }
    EXPECT_TRUE(cleared_between);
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
    // The line is written just after the flag is set: wait for both.
    ASSERT_TRUE(wait_until([&] {
        auto logs = app.sink().logs();
        return jobs.at(0).cancel.stopped() &&
               std::count(logs.begin(), logs.end(), "Worker job cancel requested job-1") > 0;
    }));
    auto logs = app.sink().logs();
    EXPECT_EQ(std::count(logs.begin(), logs.end(), "Worker job cancel requested job-1"), 1);
    EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                            [](const std::string& l) { return l.starts_with("Worker job cancel requested"); }),
              1);
}

// The service ending the session, with or without closing the connection:
// "41/workers," alone is enough.
TEST_F(Session, ServiceDisconnectEndsNormallyAndCancelsTheJob) {
    for (bool close : {true, false}) {
        SCOPED_TRACE(close ? "disconnect and close" : "namespace disconnect only");
        const auto before = jobs.size();
        start();
        ASSERT_EQ(wait_ack().kind, ConnectAck::Outcome::Kind::accepted);
        emit({"job:assigned", job_payload("job-" + std::to_string(before))});
        ASSERT_TRUE(wait_until([&] { return jobs.size() == before + 1; }));
        socket_control(service, "POST", "disconnect", {{"close", close}});
        auto ended_with = result();
        EXPECT_TRUE(ended_with.has_value()) << ended_with.error().display();
        EXPECT_TRUE(jobs.at(before).cancel.stopped());
        stop.reset();
        jobs.at(before).on_finished();
    }
}

// Only the service's own close frame and "41" end the session normally; a
// connection dropped under it, or a service silent for longer than its open
// packet allows, is an error that leaves the job running.
TEST_F(Session, HowTheConnectionEndsDecidesTheResult) {
    test::TempDir dir;
    ASSERT_TRUE(test::make_test_certificates(dir.path()));
    auto tls = socket_control(service, "PUT", "tls",
                              {{"cert", test::native_path(dir.path() / "cert.pem")}, {"key", test::native_path(dir.path() / "key.pem")}});
    ASSERT_TRUE(tls.contains("port")) << tls.dump();
    const int tls_port = tls["port"].get<int>();
    const int raw_port = test::socket_state(service)["rawPort"].get<int>();
    const std::string open = R"(0{"sid":"r","pingInterval":10000,"pingTimeout":10000})";
    const std::string job = "42/workers," + nlohmann::json::array({"job:assigned", job_payload("job-1")}).dump();
    const nlohmann::json joined = {open, "40/workers", job};

    struct Case {
        const char* name;
        nlohmann::json raw;
        bool tls;
        std::optional<std::string> error;  // none: a normal end
    };
    const Case cases[] = {
        {"namespace disconnect", {{"frames", {open, "40/workers", job, "41/workers,"}}}, false, std::nullopt},
        {"close frame", {{"frames", joined}, {"closeAfterMs", 200}}, false, std::nullopt},
        // eof without a close frame
        {"TCP dropped", {{"frames", joined}, {"terminateAfterMs", 200}}, false, "read: "},
        // a TLS stream cut short
        {"TLS dropped", {{"frames", joined}, {"terminateAfterMs", 200}}, true, "read: "},
        // 200 + 100 ms allowed, then nothing more arrives
        {"silent past the open packet's limit",
         {{"frames", {R"(0{"sid":"r","pingInterval":200,"pingTimeout":100})", "40/workers", job}}}, false,
         "read: no message from the service for 300 ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        socket_control(service, "PUT", "raw", c.raw);
        SessionOptions options;
        options.socket.extra_root_certificates = test::read_text(dir.path() / "ca.pem");
        const auto before = jobs.size();
        const auto started = std::chrono::steady_clock::now();
        start(c.tls ? "https://127.0.0.1:" + std::to_string(tls_port) + "/api/v1"
                    : "http://127.0.0.1:" + std::to_string(raw_port) + "/api/v1",
              false, std::move(options));
        ASSERT_EQ(wait_ack().kind, ConnectAck::Outcome::Kind::accepted);
        ASSERT_TRUE(wait_until([&] { return jobs.size() == before + 1; }));
        auto ended_with = result();
        if (!c.error) {
            EXPECT_TRUE(ended_with.has_value()) << ended_with.error().display();
            EXPECT_TRUE(jobs.at(before).cancel.stopped());
        } else {
            ASSERT_FALSE(ended_with);
            EXPECT_EQ(ended_with.error().kind, ErrorKind::websocket);
            EXPECT_TRUE(ended_with.error().message.starts_with(*c.error)) << ended_with.error().message;
            EXPECT_FALSE(jobs.at(before).cancel.stopped());
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
        stop.reset();
        jobs.at(before).on_finished();
    }
}

// Every status write of a session counts only while it is the newest: a
// stale session's late acknowledgement, or its supervisor's clean-up,
// leaves a newer session's "connecting" alone.
TEST_F(Session, StaleSessionCannotOverwriteANewerStatus) {
    auto older = begin_session(app.app(), StopSignal::make().first);
    auto newer = begin_session(app.app(), StopSignal::make().first);
    ASSERT_LT(older.generation, newer.generation);
    auto status = [&] { return app.app().state().with_runtime([](state::RuntimeData& d) { return d.worker_status; }); };

    SessionOptions stale;
    stale.generation = older.generation;
    start(std::nullopt, false, std::move(stale));
    ASSERT_EQ(wait_ack().kind, ConnectAck::Outcome::Kind::accepted);
    ASSERT_TRUE(sent(ready_frame()));
    EXPECT_EQ(status(), state::WorkerConnectionStatus::connecting);
    stop_session();
    EXPECT_FALSE(finish_session(app.app(), older.generation, state::WorkerConnectionStatus::error, true));
    EXPECT_EQ(status(), state::WorkerConnectionStatus::connecting);
    EXPECT_TRUE(app.app().state().with_runtime([](state::RuntimeData& d) { return d.worker_stop.has_value(); }));

    SessionOptions newest;
    newest.generation = newer.generation;
    start(std::nullopt, false, std::move(newest));
    ASSERT_EQ(wait_ack().kind, ConnectAck::Outcome::Kind::accepted);
    EXPECT_EQ(status(), state::WorkerConnectionStatus::connected);
}

// An outbox whose writer may go away between a check and a push: it says it
// is open and still refuses the event named `refused`.
class RefusingOutbox final : public render::Outbox {
public:
    explicit RefusingOutbox(std::string refused) : refused_(std::move(refused)) {}
    Result<void> send(std::string event, std::string) override {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
        if (event == refused_) return fail(ErrorKind::process, "worker socket writer is closed");
        return {};
    }
    bool is_closed() const override { return false; }
    bool saw(std::string_view event) const {
        std::lock_guard lock(mutex_);
        return std::find(events_.begin(), events_.end(), event) != events_.end();
    }

private:
    std::string refused_;
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

// The production job task ended by the session's release_job: the active
// job id is cleared only when it is its own, and a report that was not
// queued is not counted as sent.
TEST_F(Session, JobTaskEndsWithoutDisturbingOthers) {
    auto payload = job_payload("job-old");
    payload["resolution"] = {{"width", 1}, {"height", 1}, {"fps", 1}};  // refused: "worker:error"
    auto job = render::read_job_assignment(payload);
    ASSERT_TRUE(job);
    struct Case {
        const char* name;
        std::string active_before;
        std::string refused;
        std::optional<std::string> active_after;
        bool recorded;
    };
    const Case cases[] = {
        {"its own id, report queued", "job-old", "", std::nullopt, true},
        // a newer job's id stays; the lost "worker:error" is a handler error
        {"a newer job's id, report not queued", "job-new", "worker:error", "job-new", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state::set_active_job_id(app.app(), c.active_before);
        app.sink().clear();
        const auto history_before = state::read_history(app.paths())->size();
        auto outbox = std::make_shared<RefusingOutbox>(c.refused);
        auto cancel = StopSignal::make();
        render::start_job_task(app.app(), *job, "tok", outbox, cancel.second,
                               [&] {
                                   release_job(app.app(), job->id);
                                   return outbox;
                               });
        ASSERT_TRUE(wait_until([&] { return outbox->saw("worker:ready"); }));
        EXPECT_EQ(app.app().state().with_runtime([](state::RuntimeData& d) { return d.active_job_id; }),
                  c.active_after);
        EXPECT_EQ(state::read_history(app.paths())->size(), history_before + (c.recorded ? 1 : 0));
        auto logs = app.sink().logs();
        const bool handler_error =
            std::find(logs.begin(), logs.end(), "Worker job handler error: process error: worker socket writer is "
                                                "closed") != logs.end();
        EXPECT_EQ(handler_error, !c.recorded);
    }
}

#ifdef RAVO_WITH_FAKE_RENDERER
// A production job that outlives its session: the service freezes during
// the upload, the session ends past the silence limit, and the upload ends
// once the service thaws, with a newer session connected by then. The
// report never left, so it is a handler error and no history entry; the
// "worker:ready" goes to the newer session.
TEST_F(Session, ReportOfAJobOutlivingItsSessionCountsOnlyWhenWritten) {
    app.configure([&](state::AppConfig& c) { c.renderer_override_path = test::fake_renderer_program(); });
    service.route("GET", "/files/replay", nlohmann::json::array({{{"status", 200}, {"text", "r"}}}));
    service.route("GET", "/files/map", nlohmann::json::array({{{"status", 200}, {"text", "m"}}}));
    service.route("PUT", "/up", nlohmann::json::array({{{"status", 200}, {"text", ""}, {"delayMs", 2000}}}));
    socket_control(service, "PUT", "ping", {{"interval", 200}, {"timeout", 300}});
    start(std::nullopt, true);
    ASSERT_EQ(wait_ack().kind, ConnectAck::Outcome::Kind::accepted);
    nlohmann::json job = {{"id", "job-up"},           {"userId", "u"},
                          {"renderMode", "REPLAY"},   {"replayUrl", "files/replay"},
                          {"beatmapUrl", "files/map"}, {"outputUploadUrl", "up"},
                          {"outputStorageKey", "k"},  {"maxOutputSizeBytes", 100},
                          {"resolution", {1280, 720, 30}}};
    emit({"job:assigned", job});
    // The upload's step has reached the service: the upload starts now.
    ASSERT_TRUE(wait_until(
        [&] {
            auto all = frames();
            return std::any_of(all.begin(), all.end(), [](const std::string& f) {
                return f.starts_with("42/workers,[\"worker:progress\"") && f.find("\"progress\":95") != f.npos;
            });
        },
        std::chrono::seconds(20)));
    {
        test::Freeze freeze(service);
        auto ended_with = result();
        ASSERT_FALSE(ended_with);
        EXPECT_EQ(ended_with.error().message, "read: no message from the service for 500 ms");
    }
    stop.reset();
    // The newer session joins while the upload is still answered late.
    start(std::nullopt, true);
    ASSERT_EQ(wait_ack().kind, ConnectAck::Outcome::Kind::accepted);
    ASSERT_TRUE(sent(ready_frame()));
    socket_control(service, "DELETE", "state");
    ASSERT_TRUE(wait_until(
        [&] { return !state::read_history(app.paths())->empty() || has_frame(frames(), ready_frame()); },
        std::chrono::seconds(10)));
    ASSERT_TRUE(wait_until([&] {
        auto logs = app.sink().logs();
        return std::find(logs.begin(), logs.end(),
                         "Worker job handler error: process error: worker socket writer is closed") != logs.end();
    })) << "the report that never left is a handler error";
    EXPECT_TRUE(state::read_history(app.paths())->empty()) << "nothing recorded for a report the service never got";
    EXPECT_TRUE(sent(ready_frame())) << "the current session hears that the worker is ready";
    EXPECT_FALSE(app.app().state().with_runtime([](state::RuntimeData& d) { return d.active_job_id; }).has_value());
}
#endif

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
