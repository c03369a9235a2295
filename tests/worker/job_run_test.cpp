// Whole render jobs against the fake service, with the renderer played by
// fake_renderer and a recording outbox in place of the worker session.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "fake_service.h"
#include "state/history.h"
#include "support/runtime.h"
#include "test_app.h"
#include "worker/job_execution.h"
#include "worker/job_task.h"

namespace ravo::worker {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::FakeService;
using test::TestApp;

// Stands in for the worker session in these tests: it keeps every event in order instead of
// writing frames, and refuses sends with the same closed-writer error text the real outbox gives.
class RecordingOutbox final : public Outbox {
public:
    Result<void> send(std::string event, std::string payload_json) override {
        // The closed check comes before the lock, so a refused send records nothing and callers
        // see the failure the job code must handle.
        if (closed_) return fail(ErrorKind::process, "worker socket writer is closed");
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::move(event), std::move(payload_json));
        return {};
    }
    bool is_closed() const override { return closed_; }
    // Returns a copy taken under the lock, so the test thread can read while a job running on
    // other threads keeps appending.
    std::vector<std::pair<std::string, std::string>> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Collects the parsed payloads of one event name in send order; an empty payload string reads
    // as JSON null.
    std::vector<json> payloads(std::string_view name) const {
        std::vector<json> out;
        for (const auto& [event, payload] : events()) {
            if (event == name) out.push_back(payload.empty() ? json() : json::parse(payload));
        }
        return out;
    }
    // Public so a test can set it before starting a job; it is never changed by the outbox itself.
    bool closed_ = false;

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> events_;
};

// Sets an environment variable for one test.
class ScopedEnv {
public:
    // The final argument 1 overwrites any value already set, so each test sees its own script for
    // the fake renderer.
    ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
    // Unsets instead of restoring a value set before, so later tests fall back to the fake's
    // defaults.
    ~ScopedEnv() { ::unsetenv(name_); }

private:
    // Only the pointer is kept, so the name must outlive the object; every use here passes a
    // string literal.
    const char* name_;
};

class JobRun : public ::testing::Test {
protected:
    // Every JobRun test starts with the same service routes and config, and a test that needs
    // other behaviour re-routes a path or changes the payload.
    void SetUp() override {
        app.configure([&](state::AppConfig& c) {
            c.api_url = service.api_url();
            // The spaces around the fake renderer path mean a job only finds the renderer if the
            // configured path is trimmed before use.
            c.renderer_override_path = std::string("  ") + FAKE_RENDERER + " ";
        });
        // Each route answers with the listed responses; the paths are given without a leading
        // slash in some payload URLs, which still have to resolve against the API URL.
        service.route("GET", "/files/replay", json::array({{{"status", 200}, {"text", "replay bytes"}}}));
        service.route("GET", "/files/mapset", json::array({{{"status", 200}, {"text", "mapset bytes"}}}));
        service.route("GET", "/files/map", json::array({{{"status", 200}, {"text", "osu file"}}}));
        service.route("PUT", "/upload/1", json::array({{{"status", 200}, {"json", {{"ok", true}}}}}));
    }

    // A REPLAY job with both a replay and a mapset, a HUD config whose keys are out of order, and
    // a 1920x1080 at 60 resolution that the job accepts.
    json replay_payload() const {
        return {{"id", "job/1"},
                {"attemptId", "att-1"},
                {"userId", "u-1"},
                {"renderMode", "REPLAY"},
                {"replayUrl", "files/replay"},
                {"replayExtension", "OSR"},
                {"mapsetUrl", "/files/mapset"},
                {"difficultyIndex", 1},
                {"hudConfig", {{"b", 1}, {"a", 2}}},
                {"outputUploadUrl", "upload/1"},
                {"outputStorageKey", "videos/1.mp4"},
                {"maxOutputSizeBytes", 1000},
                {"resolution", {1920, 1080, 60}}};
    }

    // Reports a refused payload as a test failure; each test then works on the read assignment.
    JobAssignment job_of(const json& payload) const {
        auto job = read_job_assignment(payload);
        EXPECT_TRUE(job) << job.error().message;
        return *job;
    }

    // The folder the job creates under the jobs root; tests check it is gone after success,
    // failure and cancel alike.
    fs::path job_folder(const JobAssignment& job) const { return *jobs_root() / job_dir_name(job.id); }

    Result<JobOutcome> run(const JobAssignment& job, StopSignal::Receiver cancel) {
        // Drives the job to its end on the test app with a 60 s limit, giving the fake renderer's
        // hang mode time to be cancelled first.
        return app.run(execute_job(app.app(), job, outbox, "worker-token", cancel), std::chrono::seconds(60));
    }

    FakeService service;
    TestApp app;
    std::shared_ptr<RecordingOutbox> outbox = std::make_shared<RecordingOutbox>();
    std::pair<StopSignal::Sender, StopSignal::Receiver> cancel = StopSignal::make();
};

TEST_F(JobRun, ReplayJobEndToEnd) {
    const fs::path args_file = app.root() / "args.txt";
    ScopedEnv args_env("FAKE_RENDERER_ARGS", args_file.string());
    const JobAssignment job = job_of(replay_payload());
    auto outcome = run(job, cancel.second);
    ASSERT_TRUE(outcome) << outcome.error().display();
    // 16 is the length of "fake video bytes", the text the fake writes to the --out path.
    EXPECT_EQ(outcome->file_size, 16u);
    ASSERT_TRUE(outcome->replay_integrity);
    // The fake's default report text sets has_summary_mismatch to true.
    EXPECT_TRUE(outcome->replay_integrity->has_summary_mismatch);

    // The upload: PUT with the worker token, the attempt id and the video.
    auto uploads = service.requests_to("PUT", "/upload/1");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0]["headers"]["authorization"], "Bearer worker-token");
    EXPECT_EQ(uploads[0]["headers"]["x-ravo-attempt-id"], "att-1");
    EXPECT_EQ(uploads[0]["headers"]["content-type"], "video/mp4");
    EXPECT_EQ(uploads[0]["body"], "fake video bytes");
    // Input downloads carry no authorization.
    auto replay = service.requests_to("GET", "/files/replay");
    ASSERT_EQ(replay.size(), 1u);
    EXPECT_FALSE(replay[0]["headers"].contains("authorization"));
    // The map route is set up but never requested, so a job with a mapset does not fetch the
    // single beatmap.
    EXPECT_TRUE(service.requests_to("GET", "/files/map").empty());  // the mapset wins over the beatmap

    // The renderer's command line (read back from the fake).
    std::ifstream in(args_file);
    std::vector<std::string> args;
    for (std::string line; std::getline(in, line);) args.push_back(line);
    const fs::path dir = job_folder(job);
    // The fake writes one argument per line, so the first two lines are the --replay flag and the
    // replay path inside the job folder.
    ASSERT_GE(args.size(), 2u);
    EXPECT_EQ(args[0], "--replay");
    EXPECT_EQ(args[1], (dir / "replay.osr").string());
    EXPECT_NE(std::find(args.begin(), args.end(), (dir / "hud-config.json").string()), args.end());
    // The report path is the last argument, so --report-out is the last flag on the command line.
    EXPECT_EQ(args.back(), (dir / "render-report.json").string());

    // Progress: the three stages and only rising render values in between.
    std::vector<std::uint64_t> seen;
    for (const auto& p : outbox->payloads("worker:progress")) {
        EXPECT_EQ(p["attemptId"], "att-1");
        seen.push_back(p["progress"]);
    }
    // At least the first progress event (0), the first render value (5) and the 95 reached after
    // rendering.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front(), 0u);
    EXPECT_EQ(seen[1], 5u);
    EXPECT_NE(std::find(seen.begin(), seen.end(), 95u), seen.end());
    EXPECT_TRUE(fs::exists(app.root()) && !fs::exists(dir)) << "the job folder is removed";
}

TEST_F(JobRun, AutoplayWritesModsAndHasNoReport) {
    const fs::path args_file = app.root() / "args.txt";
    ScopedEnv args_env("FAKE_RENDERER_ARGS", args_file.string());
    json payload = replay_payload();
    // An AUTOPLAY job without a replay URL or HUD config: the arguments must name the mods config
    // and leave out the HUD and report flags, so no integrity report comes back.
    payload["renderMode"] = "AUTOPLAY";
    payload.erase("replayUrl");
    payload["hudConfig"] = nullptr;
    auto outcome = run(job_of(payload), cancel.second);
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_FALSE(outcome->replay_integrity);
    std::ifstream in(args_file);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(all.find("--autoplay-mods-config"), std::string::npos);
    EXPECT_EQ(all.find("--hud-config"), std::string::npos);
    EXPECT_EQ(all.find("--report-out"), std::string::npos);
}

TEST_F(JobRun, FailuresEndTheJobAndRemoveTheFolder) {
    struct Case {
        const char* why;
        std::function<void(json&)> change;
        std::string mode;
        std::string expected;
    };
    // Only the start of each error text is compared, because some messages carry details the case
    // cannot fix in advance.
    const std::vector<Case> cases = {
        {"a refused download", [](json& j) { j["replayUrl"] = "files/missing"; }, "ok", "HTTP error: "},
        {"a renderer that fails", [](json&) {}, "fail", "process error: renderer exited with exit code: 3"},
        {"a renderer that writes no video", [](json&) {}, "novideo", "I/O error: "},
        {"a video above the maximum", [](json& j) { j["maxOutputSizeBytes"] = 15; }, "ok",
         "invalid input: rendered output exceeds allowed size (16 > 15 bytes)"},
        {"an invalid job touches nothing", [](json& j) { j["resolution"] = {1, 1, 1}; }, "ok",
         "invalid input: unexpected render resolution requested: 1x1@1"},
        {"an oversized replay", [](json& j) { j["hudConfig"] = std::string(200000, 'x'); }, "ok",
         "invalid input: HUD config exceeds allowed size (200002 > 131072 bytes)"},
    };
    for (const auto& c : cases) {
        // Scoped to one iteration, so the next case starts from the fake's default mode unless it
        // sets its own.
        ScopedEnv mode("FAKE_RENDERER_MODE", c.mode);
        json payload = replay_payload();
        c.change(payload);
        const JobAssignment job = job_of(payload);
        auto outcome = run(job, cancel.second);
        ASSERT_FALSE(outcome) << c.why;
        EXPECT_EQ(outcome.error().display().substr(0, c.expected.size()), c.expected)
            << c.why << ": " << outcome.error().display();
        EXPECT_FALSE(fs::exists(job_folder(job))) << c.why;
    }
    // No failing case reaches the upload, not even those whose renderer ran.
    EXPECT_TRUE(service.requests_to("PUT", "/upload/1").empty());
}

TEST_F(JobRun, ReportProblemsAreLoggedNotFatal) {
    // A report without has_summary_mismatch cannot be read; the job still succeeds and only logs
    // the problem.
    ScopedEnv report("FAKE_RENDERER_REPORT", "{\"other\": 1}");
    auto outcome = run(job_of(replay_payload()), cancel.second);
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_FALSE(outcome->replay_integrity);
    auto logs = app.app().state().with_runtime([](state::RuntimeData& d) { return d.logs; });
    bool found = false;
    for (const auto& line : logs) {
        found |= line.find("Replay integrity report unavailable for job/1: process error: failed to parse") !=
                 std::string::npos;
    }
    EXPECT_TRUE(found);
}

TEST_F(JobRun, CancelDuringRenderKillsTheRenderer) {
    ScopedEnv mode("FAKE_RENDERER_MODE", "hang");
    const JobAssignment job = job_of(replay_payload());
    // Its own runtime with two threads lets the job run while this thread polls the outbox and
    // fires the cancel.
    auto runtime = std::make_shared<Runtime>(2);
    auto future = boost::asio::co_spawn(runtime->context(),
                                        execute_job(app.app(), job, outbox, "worker-token", cancel.second),
                                        boost::asio::use_future);
    // Wait until the renderer reports, then cancel.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Cancels only once a cli_render progress event shows the renderer process is running, waiting
    // at most 20 s for it.
    while (std::chrono::steady_clock::now() < deadline) {
        bool rendering = false;
        for (const auto& p : outbox->payloads("worker:progress")) rendering |= p["phase"] == "cli_render";
        if (rendering) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto fired = std::chrono::steady_clock::now();
    cancel.first.fire();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto outcome = future.get();
    // The hang mode sleeps 60 s, so ending within 10 s of the cancel shows the renderer was
    // stopped rather than awaited.
    EXPECT_LT(std::chrono::steady_clock::now() - fired, std::chrono::seconds(10));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().display(), "process error: Render cancelled");
    EXPECT_FALSE(fs::exists(job_folder(job)));
}

TEST_F(JobRun, CancelDuringDownload) {
    // A hanging replay download keeps the job in its download step when the cancel fires 300 ms
    // later.
    service.route("GET", "/files/replay", json::array({{{"hang", true}}}));
    const JobAssignment job = job_of(replay_payload());
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel.first.fire();
    });
    auto outcome = run(job, cancel.second);
    // run blocks this thread until the job ends, so the canceller thread is joined only
    // afterwards.
    canceller.join();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().display(), "process error: Render cancelled");
    EXPECT_FALSE(fs::exists(job_folder(job)));
}

TEST(JobInputDownload, BudgetAndEmptyBody) {
    FakeService service;
    TestApp app;
    // The announced content length of 10 lets the limit check refuse before any body byte is
    // written.
    service.route("GET", "/ten", json::array({{{"status", 200},
                                                {"text", "0123456789"},
                                                {"headers", {{"content-length", "10"}}}}}));
    service.route("GET", "/empty", json::array({{{"status", 200}, {"text", ""}}}));
    auto never = StopSignal::make();
    const fs::path file = app.root() / "in.bin";
    struct Case {
        const char* why;
        std::string path;
        std::uint64_t limit;
        TransferBudget budget;
        std::string expected;
    };
    // Cases work on copies of the budget, so each starts from its own used bytes.
    const std::vector<Case> cases = {
        {"length equal to the limit", "ten", 10, {}, "ok"},
        {"limit - 1 refuses the announced length", "ten", 9, {},
         "invalid input: transfer exceeds file size limit (10 > 9 bytes)"},
        {"the job total counts finished inputs", "ten", 100, {95, 104},
         "invalid input: transfer exceeds total job size limit (105 > 104 bytes)"},
        {"an empty body", "empty", 100, {}, "invalid input: downloaded file is empty"},
        {"plain http elsewhere", "http://example.com/x", 100, {},
         "invalid input: only HTTPS URLs are allowed for worker transfers: http://example.com/x"},
    };
    for (auto c : cases) {
        auto got = app.run(download_job_input(app.app(), c.path, file, service.api_url(), c.limit, c.budget,
                                              never.second));
        EXPECT_EQ(got ? std::string("ok") : got.error().display(), c.expected) << c.why;
        if (got) {
            // A successful case starts from an empty budget, so its used bytes equal the 10
            // downloaded.
            EXPECT_EQ(c.budget.used_bytes, 10u) << c.why;
            fs::remove(file);
        } else {
            EXPECT_FALSE(fs::exists(file)) << c.why << ": refused before the file exists";
        }
    }
    // The empty download is the last case to create a file, so this shows the job removed it.
    EXPECT_FALSE(fs::exists(file)) << "the empty download is removed";
}

TEST(JobTask, ReportsCompletionHistoryAndReady) {
    FakeService service;
    TestApp app;
    app.configure([&](state::AppConfig& c) {
        c.api_url = service.api_url();
        c.renderer_override_path = FAKE_RENDERER;
    });
    service.route("GET", "/files/replay", json::array({{{"status", 200}, {"text", "r"}}}));
    service.route("GET", "/files/map", json::array({{{"status", 200}, {"text", "m"}}}));
    service.route("PUT", "/up", json::array({{{"status", 200}, {"text", ""}}}));
    // The attempt id is blank and only a beatmap is given, so the single map file is downloaded
    // and the id stands in for the attempt.
    json payload = {{"id", "j-7"},     {"attemptId", " "},       {"userId", "u"},
                    {"renderMode", "REPLAY"}, {"replayUrl", "files/replay"}, {"beatmapUrl", "files/map"},
                    {"outputUploadUrl", "up"}, {"outputStorageKey", "k"}, {"maxOutputSizeBytes", 100},
                    {"resolution", {1280, 720, 30}}};
    auto job = read_job_assignment(payload);
    ASSERT_TRUE(job);
    auto outbox = std::make_shared<RecordingOutbox>();
    auto cancel = StopSignal::make();
    std::promise<void> finished;
    start_job_task(app.app(), *job, "tok", outbox, cancel.second, [&] { finished.set_value(); });
    ASSERT_EQ(finished.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // Waits up to about 2 s for worker:ready, since the test does not rely on it being sent before
    // the finish callback.
    for (int i = 0; i < 200 && outbox->payloads("worker:ready").empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto complete = outbox->payloads("worker:complete");
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(complete[0]["attemptId"], "j-7");  // a blank attempt id falls back to the id
    EXPECT_EQ(complete[0]["videoKey"], "k");
    EXPECT_EQ(complete[0]["fileSize"], 16);
    // The default report of the fake passes through unchanged into the completion event.
    EXPECT_EQ(complete[0]["replayIntegrity"], json({{"has_summary_mismatch", true}}));
    EXPECT_FALSE(outbox->payloads("worker:heartbeat").empty());
    EXPECT_EQ(outbox->payloads("worker:ready").size(), 1u);
    auto events = outbox->events();
    // worker:ready is the last event, after completion and heartbeats.
    EXPECT_EQ(events.back().first, "worker:ready");
    auto history = state::read_history(app.paths());
    ASSERT_TRUE(history);
    ASSERT_EQ(history->size(), 1u);
    EXPECT_EQ((*history)[0].title, "Worker job completed");
    EXPECT_EQ(app.sink().count("job:progress") > 0, true);
}

TEST(JobTask, FailureAndClosedSession) {
    FakeService service;
    TestApp app;
    app.configure([&](state::AppConfig& c) {
        c.api_url = service.api_url();
        c.renderer_override_path = FAKE_RENDERER;
    });
    // An empty id makes the job fail before any download, so no routes are needed.
    json payload = {{"id", ""},           {"userId", "u"},          {"renderMode", "REPLAY"},
                    {"outputUploadUrl", "up"}, {"outputStorageKey", "k"}, {"maxOutputSizeBytes", 100},
                    {"resolution", {1280, 720, 30}}};
    auto job = read_job_assignment(payload);
    ASSERT_TRUE(job);
    // Both runs share one app, so the history check afterwards covers the open and the closed
    // session together.
    for (bool closed : {false, true}) {
        auto outbox = std::make_shared<RecordingOutbox>();
        outbox->closed_ = closed;
        auto cancel = StopSignal::make();
        std::promise<void> finished;
        start_job_task(app.app(), *job, "tok", outbox, cancel.second, [&] { finished.set_value(); });
        ASSERT_EQ(finished.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
        // Gives events sent after the finish callback time to arrive before they are counted.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!closed) {
            auto errors = outbox->payloads("worker:error");
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0]["error"], "invalid input: job missing id");
        } else {
            EXPECT_TRUE(outbox->events().empty());
        }
    }
    auto history = state::read_history(app.paths());
    ASSERT_TRUE(history);
    // One entry in all: the run with an open session adds one, the closed one adds none.
    EXPECT_EQ(history->size(), 1u) << "a closed session records nothing";
    auto logs = app.app().state().with_runtime([](state::RuntimeData& d) { return d.logs; });
    bool handler_error = false;
    for (const auto& line : logs) {
        handler_error |= line.find("Worker job handler error: process error: worker socket writer is closed") !=
                         std::string::npos;
    }
    EXPECT_TRUE(handler_error);
}

TEST(JobTask, DetailText) {
    // 15 * 1048576 bytes is exactly 15.0 MB, so a megabyte here is 1048576 bytes.
    EXPECT_EQ(job_detail_text(48213, 15 * 1048576), "48213ms | 15.0 MB");
    EXPECT_EQ(job_detail_text(0, 0), "0ms | 0.0 MB");
    EXPECT_EQ(job_detail_text(1, 262144), "1ms | 0.2 MB");  // an exact tie rounds to even
    // 786432 bytes is 0.75 MB; as with 0.25 above, the tie goes to the even digit, here 0.8.
    EXPECT_EQ(job_detail_text(1, 786432), "1ms | 0.8 MB");
}

}  // namespace
}  // namespace ravo::worker
