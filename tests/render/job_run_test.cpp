// Whole render jobs against the fake service, with the renderer played by
// fake_renderer and a recording outbox in place of the worker session.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "fake_service.h"
#include "render/job_execution.h"
#include "render/job_task.h"
#include "state/history.h"
#include "state/secrets.h"
#include "support/http_client.h"
#include "support/runtime.h"
#include "test_app.h"
#include "test_support/build_paths.h"
#include "test_support/env.h"
#include "test_support/os_errors.h"
#include "test_support/file_contents.h"

namespace ravo::render {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::FakeService;
using test::TestApp;

using Clock = std::chrono::steady_clock;

// Keeps every event the job sends, with its send time, so a test can read back what a worker
// session would have received. Setting the public `closed_` flag before a job starts makes each
// send fail and `is_closed` report true, which stands in for a session that has gone away.
class RecordingOutbox final : public Outbox {
public:
    // A closed outbox returns a process error and records nothing. Otherwise the time and the
    // event are appended under one lock, so `times_[i]` always belongs to `events_[i]`;
    // HeartbeatsFirstAtOnceThenEveryPeriod relies on that when it pairs `names()[i]` with
    // `times()[i]`.
    Result<void> send(std::string event, std::string payload_json) override {
        if (closed_) return fail(ErrorKind::process, "worker socket writer is closed");
        std::lock_guard lock(mutex_);
        times_.push_back(Clock::now());
        events_.emplace_back(std::move(event), std::move(payload_json));
        return {};
    }
    // Returns a copy taken under the lock, so a test can read it while the job is still sending.
    std::vector<Clock::time_point> times() const {
        std::lock_guard lock(mutex_);
        return times_;
    }
    // Event names in send order, taken from one locked copy of the events.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& [event, payload] : events()) out.push_back(event);
        return out;
    }
    // The render progress values, in the order they were sent.
    std::vector<std::uint64_t> render_progress() const {
        // Only `worker:progress` payloads whose phase is `cli_render` count; progress from any
        // other phase is left out.
        std::vector<std::uint64_t> out;
        for (const auto& p : payloads("worker:progress")) {
            if (p["phase"] == "cli_render") out.push_back(p["progress"]);
        }
        return out;
    }
    bool is_closed() const override { return closed_; }
    std::vector<std::pair<std::string, std::string>> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Parses each payload of the named event, in send order. An empty payload string becomes a
    // null json value instead of reaching the parser.
    std::vector<json> payloads(std::string_view name) const {
        std::vector<json> out;
        for (const auto& [event, payload] : events()) {
            if (event == name) out.push_back(payload.empty() ? json() : json::parse(payload));
        }
        return out;
    }
    // Read by `send` and `is_closed` and written directly by tests, always before the job using
    // this outbox starts.
    bool closed_ = false;

private:
    mutable std::mutex mutex_;
    std::vector<Clock::time_point> times_;
    std::vector<std::pair<std::string, std::string>> events_;
};

using test::process_gone;

// Polls every 20 ms until the condition holds. The condition is checked before the deadline is, so
// it runs at least once even with a zero limit, and false comes back only after the deadline has
// passed and a check has failed. With the default 5 s that is at most about 250 checks.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Sets an environment variable for one test.
using ScopedEnv = test::EnvGuard;

// Each test gets its own fake service, test app, recording outbox and cancel pair. The job's
// inputs and its upload target are routed before the test body runs.
class JobRun : public ::testing::Test {
protected:
    void SetUp() override {
        app.configure([&](state::AppConfig& c) {
            c.api_url = service.api_url();
            // The fake renderer's path is given with spaces around it, so these jobs run with a
            // padded override setting; JobTaskRun sets the same path without padding.
            c.renderer_override_path = "  " + test::fake_renderer_program() + " ";
        });
        // Each route answers with the listed responses. The beatmap route is served only so
        // ReplayJobEndToEnd can show it is never fetched when a mapset is given.
        service.route("GET", "/files/replay", json::array({{{"status", 200}, {"text", "replay bytes"}}}));
        service.route("GET", "/files/mapset", json::array({{{"status", 200}, {"text", "mapset bytes"}}}));
        service.route("GET", "/files/map", json::array({{{"status", 200}, {"text", "osu file"}}}));
        service.route("PUT", "/upload/1", json::array({{{"status", 200}, {"json", {{"ok", true}}}}}));
    }

    // `replayUrl` and `outputUploadUrl` have no leading slash while `mapsetUrl` has one;
    // ReplayJobEndToEnd shows both forms reach the service's routes. The size limit of 1000 is
    // above the fake's 16-byte video, and the HUD keys are out of order for the side-file checks.
    json replay_payload() const {
        return {{"id", job_id},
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

    // When the payload is refused, the test is marked failed with the parser's message.
    JobAssignment job_of(const json& payload) const {
        auto job = read_job_assignment(payload);
        EXPECT_TRUE(job) << job.error().message;
        return *job;
    }

    // The job's folder inside the jobs root, named by `job_dir_name` from the job id. Tests check
    // that it is gone once a job ends, whether it succeeded or failed.
    fs::path job_folder(const JobAssignment& job) const { return *jobs_root() / job_dir_name(job.id); }

    // Runs the whole job on the test app with a 60 s limit. The token given here is what the
    // upload must carry as `Bearer worker-token`.
    Result<JobOutcome> run(const JobAssignment& job, StopSignal::Receiver cancel) {
        return app.run(execute_job(app.app(), job, outbox, "worker-token", cancel), std::chrono::seconds(60));
    }

    // The job's result if it ends within `limit`. Otherwise none, once the
    // service has been stopped so that whatever the job waits on ends.
    std::optional<Result<JobOutcome>> run_within(const JobAssignment& job, std::chrono::seconds limit,
                                                 const std::function<void()>& while_running = {}) {
        // The job is spawned onto the app's own runtime with `use_future`, so the test thread can
        // wait on it with its own limit while `while_running` acts on the job from the outside.
        auto future = boost::asio::co_spawn(app.app().runtime()->context(),
                                            execute_job(app.app(), job, outbox, "worker-token", cancel.second),
                                            boost::asio::use_future);
        if (while_running) while_running();
        if (future.wait_for(limit) == std::future_status::ready) return future.get();
        // Stopping the service is what ends a held-open or hanging connection. Without it,
        // `future.get()` would block on the very transfer that made the wait run out. The job's
        // result is then dropped, and the caller sees only that the limit passed.
        service.stop();
        (void)future.get();
        return std::nullopt;
    }

    // Job folders live in the user's temporary folder, which other test
    // programs share: an id of this process's own.
    const std::string job_id = "job/" + std::to_string(::getpid());
    FakeService service;
    TestApp app;
    std::shared_ptr<RecordingOutbox> outbox = std::make_shared<RecordingOutbox>();
    // `first` fires the cancel; `second` is handed to the job under test.
    std::pair<StopSignal::Sender, StopSignal::Receiver> cancel = StopSignal::make();
};

TEST_F(JobRun, ReplayJobEndToEnd) {
    // The fake renderer writes its command line to this file, one argument per line.
    const fs::path args_file = app.root() / "args.txt";
    ScopedEnv args_env("FAKE_RENDERER_ARGS", args_file.string());
    const JobAssignment job = job_of(replay_payload());
    auto outcome = run(job, cancel.second);
    ASSERT_TRUE(outcome) << outcome.error().display();
    // Sixteen is the length of the fake's video, "fake video bytes", and the integrity summary
    // comes from the report the fake writes.
    EXPECT_EQ(outcome->file_size, 16u);
    ASSERT_TRUE(outcome->replay_integrity);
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
    EXPECT_TRUE(service.requests_to("GET", "/files/map").empty());  // the mapset wins over the beatmap

    // The renderer's command line (read back from the fake).
    std::ifstream in(args_file);
    std::vector<std::string> args;
    for (std::string line; std::getline(in, line);) args.push_back(line);
    const fs::path dir = job_folder(job);
    // With `replayExtension` OSR, the replay is saved as `replay.osr` in the job folder. It
    // follows `--replay`, and the report path is always the last argument.
    ASSERT_GE(args.size(), 2u);
    EXPECT_EQ(args[0], "--replay");
    EXPECT_EQ(args[1], (dir / "replay.osr").string());
    EXPECT_NE(std::find(args.begin(), args.end(), (dir / "hud-config.json").string()), args.end());
    EXPECT_EQ(args.back(), (dir / "render-report.json").string());

    // Progress: the three stages and only rising render values in between.
    std::vector<std::uint64_t> seen;
    for (const auto& p : outbox->payloads("worker:progress")) {
        EXPECT_EQ(p["attemptId"], "att-1");
        seen.push_back(p["progress"]);
    }
    // At least three values are needed: the two fixed starting values (0, then 5) and the 95 step
    // somewhere after them.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front(), 0u);
    EXPECT_EQ(seen[1], 5u);
    EXPECT_NE(std::find(seen.begin(), seen.end(), 95u), seen.end());
    // Checking that the root still exists keeps the folder check from passing merely because the
    // whole test root is gone.
    EXPECT_TRUE(fs::exists(app.root()) && !fs::exists(dir)) << "the job folder is removed";
}

// An autoplay job has no replay and a null HUD config. Its renderer gets a mods file, but no HUD
// file and no report path, so no integrity result comes back.
TEST_F(JobRun, AutoplayWritesModsAndHasNoReport) {
    const fs::path args_file = app.root() / "args.txt";
    ScopedEnv args_env("FAKE_RENDERER_ARGS", args_file.string());
    json payload = replay_payload();
    payload["renderMode"] = "AUTOPLAY";
    payload.erase("replayUrl");
    payload["hudConfig"] = nullptr;
    auto outcome = run(job_of(payload), cancel.second);
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_FALSE(outcome->replay_integrity);
    std::ifstream in(args_file);
    // The whole argument file is read as one string, because only the presence of each flag
    // matters here.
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
    // Each case pairs a renderer mode with a payload change. `expected` is a prefix of the error
    // text, so details after it may vary. For the HUD case, 200000 characters serialized as a JSON
    // string gain two quotes, giving 200002 bytes against the 131072-byte (128 KiB) limit. The
    // size case lowers the limit to 15, just under the 16-byte video.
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
        ScopedEnv mode("FAKE_RENDERER_MODE", c.mode);
        json payload = replay_payload();
        c.change(payload);
        const JobAssignment job = job_of(payload);
        auto outcome = run(job, cancel.second);
        ASSERT_FALSE(outcome) << c.why;
        EXPECT_EQ(outcome.error().display().substr(0, c.expected.size()), c.expected)
            << c.why << ": " << outcome.error().display();
        // The folder is gone after every failure, including the job refused before it downloaded
        // anything.
        EXPECT_FALSE(fs::exists(job_folder(job))) << c.why;
    }
    // Every case shares one upload route, so an empty request list shows that none of the six
    // failures uploaded anything.
    EXPECT_TRUE(service.requests_to("PUT", "/upload/1").empty());
}

TEST_F(JobRun, ReportProblemsAreLoggedNotFatal) {
    // The fake writes this report in place of its usual one. It parses as JSON but has none of the
    // expected fields, so the job must still succeed and only log the problem.
    ScopedEnv report("FAKE_RENDERER_REPORT", "{\"other\": 1}");
    auto outcome = run(job_of(replay_payload()), cancel.second);
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_FALSE(outcome->replay_integrity);
    auto logs = app.app().state().with_runtime([](state::RuntimeData& d) { return d.logs; });
    bool found = false;
    for (const auto& line : logs) {
        found |= line.find("Replay integrity report unavailable for " + job_id +
                           ": process error: failed to parse") !=
                 std::string::npos;
    }
    EXPECT_TRUE(found);
}

// In `grandchild` mode the fake starts a child of its own and writes that child's pid to the pids
// file. Both processes hold the renderer's output pipes.
TEST_F(JobRun, CancelEndsTheRendererAndWhatItStarted) {
    ScopedEnv mode("FAKE_RENDERER_MODE", "grandchild");
    const fs::path pids = app.root() / "pids.txt";
    ScopedEnv pids_env("FAKE_RENDERER_PIDS", pids.string());
    const JobAssignment job = job_of(replay_payload());
    // A separate two-thread runtime runs the job, so the test thread only waits on the future.
    auto runtime = std::make_shared<Runtime>(2);
    auto future = boost::asio::co_spawn(runtime->context(),
                                        execute_job(app.app(), job, outbox, "worker-token", cancel.second),
                                        boost::asio::use_future);
    // Waiting for the first render progress and the pids file means the cancel lands while the
    // renderer is really running.
    ASSERT_TRUE(eventually([&] { return !outbox->render_progress().empty() && fs::exists(pids); },
                           std::chrono::seconds(20)));
    std::string grandchild;
    // The pid is complete only once its trailing newline is written; `pop_back` then strips that
    // newline.
    ASSERT_TRUE(eventually([&] { return !(grandchild = test::read_file(pids)).empty() && grandchild.back() == '\n'; }));
    grandchild.pop_back();
    const auto fired = Clock::now();
    cancel.first.fire();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto outcome = future.get();
    // Both held the output pipes: the job ends at once only when both are gone.
    EXPECT_LT(Clock::now() - fired, std::chrono::seconds(3));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().display(), "process error: Render cancelled");
    // The grandchild may take a moment to exit, so its absence is polled rather than checked once.
    EXPECT_TRUE(eventually([&] { return process_gone(grandchild); })) << "the renderer's own child outlived it";
    EXPECT_FALSE(fs::exists(job_folder(job)));
}

// Renderer behaviours driven through a whole job.
TEST_F(JobRun, RendererBehaviours) {
    struct Case {
        const char* why;
        std::string mode;
        bool stale_files;  // a folder of an earlier, crashed attempt
        std::string expected;  // "ok" or the start of the error's display text
        std::function<void(const Result<JobOutcome>&, const RecordingOutbox&)> check;
    };
    const fs::path fds = app.root() / "fds.txt";
    const fs::path pids = app.root() / "pids.txt";
    const std::vector<Case> cases = {
        {"a line that is not UTF-8 ends the parsing, not the reading of 200 KB after it", "badutf8", false, "ok",
         [](const Result<JobOutcome>&, const RecordingOutbox& out) {
             // In `badutf8` mode, output after the bad line, including the value 60, must never be
             // parsed, while the value 40 from the other stream still arrives exactly once.
             auto values = out.render_progress();
             EXPECT_EQ(std::count(values.begin(), values.end(), 60u), 0) << "parsed after the bad line";
             EXPECT_EQ(std::count(values.begin(), values.end(), 40u), 1) << "the other stream goes on";
         }},
        {"output after the renderer's exit comes before the upload's step", "late", false, "ok",
         [](const Result<JobOutcome>&, const RecordingOutbox& out) {
             // Progress printed after the renderer exits (70) must still be forwarded, and before
             // the 95 step, which stays the last progress sent.
             auto values = out.render_progress();
             EXPECT_NE(std::find(values.begin(), values.end(), 70u), values.end());
             auto names = out.payloads("worker:progress");
             ASSERT_FALSE(names.empty());
             EXPECT_EQ(names.back()["progress"], 95) << "render progress after the 95% step";
         }},
        {"a process left running after a good exit is ended", "linger", false, "ok",
         [&](const Result<JobOutcome>&, const RecordingOutbox&) {
             // The fake writes the pid of the process it leaves behind; stripping the newline
             // gives the bare pid to poll.
             std::string pid = test::read_file(pids);
             ASSERT_FALSE(pid.empty());
             pid.pop_back();
             EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
         }},
        {"a stale video is never uploaded", "novideo", true, "I/O error: " + test::os_error_text(ENOENT, 2), {}},
        {"a stale report is never read", "noreport", true, "ok",
         [](const Result<JobOutcome>& outcome, const RecordingOutbox&) {
             EXPECT_FALSE(outcome->replay_integrity);
             EXPECT_EQ(outcome->file_size, 16u);
         }},
#ifndef _WIN32  // Windows children inherit exactly the three streams by construction
        {"the renderer gets the three standard streams and nothing else", "ok", false, "ok",
         [&](const Result<JobOutcome>&, const RecordingOutbox&) {
             std::vector<std::string> lines;
             std::ifstream in(fds);
             for (std::string line; std::getline(in, line);) lines.push_back(line);
             ASSERT_EQ(lines.size(), 3u) << test::read_file(fds);
             EXPECT_EQ(lines[0].substr(0, 2), "0 ");
             EXPECT_EQ(lines[1].substr(0, 8), "1 pipe:[");
             EXPECT_EQ(lines[2].substr(0, 8), "2 pipe:[");
         }},
#endif
    };
#ifndef _WIN32
    // A descriptor without close-on-exec, as libraries leave them.
    const int plain = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(plain, 0);
#endif
    for (const auto& c : cases) {
        ScopedEnv mode("FAKE_RENDERER_MODE", c.mode);
        ScopedEnv fds_env("FAKE_RENDERER_FDS", fds.string());
        ScopedEnv pids_env("FAKE_RENDERER_PIDS", pids.string());
        service.clear_requests();
        outbox = std::make_shared<RecordingOutbox>();
        const JobAssignment job = job_of(replay_payload());
        if (c.stale_files) {
            fs::create_directories(job_folder(job));
            std::ofstream(job_folder(job) / "output.mp4") << "stale video";
            std::ofstream(job_folder(job) / "render-report.json") << "{\"has_summary_mismatch\": false}";
        }
        const auto started = Clock::now();
        auto outcome = run(job, cancel.second);
        // No case may take 15 s, which a job still waiting on a leftover process or an unread
        // stream could do.
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(15)) << c.why;
        const std::string got = outcome ? "ok" : outcome.error().display();
        EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.why << ": " << got;
        if (c.check) c.check(outcome, *outbox);
        // Any upload that did happen carried the fresh video, never the stale one.
        for (const auto& upload : service.requests_to("PUT", "/upload/1")) {
            EXPECT_EQ(upload["body"], "fake video bytes") << c.why;
        }
        EXPECT_FALSE(fs::exists(job_folder(job))) << c.why;
    }
#ifndef _WIN32
    ::close(plain);
#endif
}

// In keep mode the fake copies its side files into `kept` before the job folder is removed, so
// their exact bytes can be compared.
TEST_F(JobRun, SideFilesByteForByte) {
    const fs::path keep = app.root() / "kept";
    fs::create_directories(keep);
    ScopedEnv keep_env("FAKE_RENDERER_KEEP", keep.string());
    json payload = replay_payload();
    payload["renderMode"] = "AUTOPLAY";
    // Unsorted keys at two depths, an empty object and array, a trailing zero in 2.50, the value
    // 3.0 and an escaped non-ASCII character.
    payload["hudConfig"] = json::parse(R"({"b": [1, {}], "a": {"z": 2.50, "y": 3.0, "x": "\u00e9"}, "c": []})");
    ASSERT_TRUE(run(job_of(payload), cancel.second));
    // Keys sorted at every depth, two-space indent, ".0" kept, no final newline.
    EXPECT_EQ(test::read_file(keep / "hud-config.json"),
              "{\n  \"a\": {\n    \"x\": \"\u00e9\",\n    \"y\": 3.0,\n    \"z\": 2.5\n  },\n"
              "  \"b\": [\n    1,\n    {}\n  ],\n  \"c\": []\n}");
    // An autoplay job with no mods given gets an empty object.
    EXPECT_EQ(test::read_file(keep / "autoplay-mods.json"), "{}");
}

// Clearing the override makes the job fetch the renderer build through the manifest and download
// routes, using the API token set here, which expires in 3600 s.
TEST_F(JobRun, CancelEndsTheRendererDownload) {
    const std::string build = "#!/bin/sh\necho fake renderer\n";
    app.configure([](state::AppConfig& c) { c.renderer_override_path.clear(); });
    app.set_secret(state::SecretKind::api_token, test::jwt_expiring_in(3600));
    // The manifest gives the build's real size, 29 bytes. The download then sends only the first 5
    // bytes and holds the connection open.
    service.route("GET", "/client-binaries/renderer/windows/manifest",
                  json::array({FakeService::answer(
                      200, {{"data", {{"version", "1"}, {"sha256", std::string(64, 'a')}, {"sizeBytes", build.size()}}}})}));
    // Part of the build, then an open connection that sends nothing more.
    service.route("GET", "/client-binaries/renderer/windows/download",
                  json::array({{{"status", 200}, {"text", build.substr(0, 5)}, {"holdOpen", true}}}));
    const JobAssignment job = job_of(replay_payload());
    Clock::time_point cancelled_at;
    auto outcome = run_within(job, std::chrono::seconds(10), [&] {
        ASSERT_TRUE(eventually([&] {
            return !service.requests_to("GET", "/client-binaries/renderer/windows/download").empty();
        }));
        // The short pause after the download request is seen lets the cancel land while the
        // transfer is in progress.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancelled_at = Clock::now();
        cancel.first.fire();
    });
    // `run_within` returns none only when the 10 s limit passed, which means the cancel did not
    // stop the download.
    ASSERT_TRUE(outcome) << "the job went on downloading after its cancel";
    EXPECT_LT(Clock::now() - cancelled_at, std::chrono::seconds(5));
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().display(), "process error: Render cancelled");
    EXPECT_FALSE(fs::exists(job_folder(job)));
    // The bin folder must be empty afterwards, so the 5 partial bytes are not left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(app.paths().bin_dir), fs::directory_iterator()), 0)
        << "the partial build is removed";
    // The renderer build is fetched before any input, so the cancelled job never requests the
    // replay.
    EXPECT_TRUE(service.requests_to("GET", "/files/replay").empty());
}

TEST_F(JobRun, StalledInputFailsTheJob) {
    // With a 300 ms stall limit, a download that receives no bytes for 300 ms fails. The limit
    // also appears in the error text.
    app.app().state().client().set_stall_limit(std::chrono::milliseconds(300));
    // A few bytes, then nothing more on a connection left open.
    service.route("GET", "/files/replay", json::array({{{"status", 200}, {"text", "rep"}, {"holdOpen", true}}}));
    const JobAssignment job = job_of(replay_payload());
    auto outcome = run_within(job, std::chrono::seconds(10));
    ASSERT_TRUE(outcome) << "the job waited on a silent download";
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().display(), "HTTP error: request or response body error for url (" +
                                              service.api_url() +
                                              "/files/replay): the transfer stalled: no data moved for 300 ms");
    EXPECT_FALSE(fs::exists(job_folder(job)));
}

TEST_F(JobRun, CancelDuringDownload) {
    // This route never answers, so only the cancel fired 300 ms later can end the job.
    service.route("GET", "/files/replay", json::array({{{"hang", true}}}));
    const JobAssignment job = job_of(replay_payload());
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel.first.fire();
    });
    auto outcome = run(job, cancel.second);
    // The canceller is joined before the assertions, so it cannot outlive the objects it uses.
    canceller.join();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().display(), "process error: Render cancelled");
    EXPECT_FALSE(fs::exists(job_folder(job)));
}

// One job task against the fake service and the fake renderer.
class JobTaskRun : public ::testing::Test {
protected:
    // The renderer path is given unpadded here. The job uses a separate beatmap instead of a
    // mapset, and its upload gets an empty 200 answer.
    void SetUp() override {
        app.configure([&](state::AppConfig& c) {
            c.api_url = service.api_url();
            c.renderer_override_path = test::fake_renderer_program();
        });
        service.route("GET", "/files/replay", json::array({{{"status", 200}, {"text", "r"}}}));
        service.route("GET", "/files/map", json::array({{{"status", 200}, {"text", "m"}}}));
        service.route("PUT", "/up", json::array({{{"status", 200}, {"text", ""}}}));
    }

    // No attempt id and no HUD config; the resolution is 1280x720 at 30.
    json payload() const {
        return {{"id", job_id},         {"userId", "u"},           {"renderMode", "REPLAY"},
                {"replayUrl", "files/replay"}, {"beatmapUrl", "files/map"}, {"outputUploadUrl", "up"},
                {"outputStorageKey", "k"}, {"maxOutputSizeBytes", 100}, {"resolution", {1280, 720, 30}}};
    }

    // Starts the task; `while_running` runs once it renders. Waits for the
    // end and a little more, so that anything sent late is seen.
    void run_task(const json& job_payload, std::chrono::milliseconds beat,
                  const std::function<void()>& while_running = {}) {
        // Starts the task with the given heartbeat period. The end callback fulfils `finished` and
        // hands back the outbox; the test waits up to 30 s for it.
        auto job = read_job_assignment(job_payload);
        ASSERT_TRUE(job) << job.error().message;
        started = Clock::now();
        std::promise<void> finished;
        start_job_task_beating(app.app(), *job, "tok", outbox, cancel.second, [&] {
            finished.set_value();
            return outbox;
        }, beat);
        if (while_running) {
            // `while_running` runs only once render progress shows that the renderer is running.
            ASSERT_TRUE(eventually([&] { return !outbox->render_progress().empty(); }, std::chrono::seconds(20)));
            while_running();
        }
        ASSERT_EQ(finished.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
        // A closed outbox records nothing, so the wait for `worker:ready` is skipped in that case.
        if (!outbox->closed_) {
            ASSERT_TRUE(eventually([&] { return !outbox->payloads("worker:ready").empty(); }));
        }
        // The extra 300 ms lets anything sent after the end show up in the outbox before the test
        // reads it.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

    std::vector<std::string> logs() const {
        return app.app().state().with_runtime([](state::RuntimeData& d) { return d.logs; });
    }

    const std::string job_id = "task-" + std::to_string(::getpid());
    FakeService service;
    TestApp app;
    std::shared_ptr<RecordingOutbox> outbox = std::make_shared<RecordingOutbox>();
    std::pair<StopSignal::Sender, StopSignal::Receiver> cancel = StopSignal::make();
    Clock::time_point started;
};

TEST_F(JobTaskRun, ReportsCompletionHistoryAndReady) {
    json job = payload();
    // A blank attempt id falls back to the job id, as the check on `attemptId` below shows.
    job["attemptId"] = " ";
    run_task(job, job_heartbeat_period);
    auto complete = outbox->payloads("worker:complete");
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(complete[0]["attemptId"], job_id);  // a blank attempt id falls back to the id
    EXPECT_EQ(complete[0]["videoKey"], "k");
    // The fake video is 16 bytes, and the integrity summary comes from the fake's report.
    EXPECT_EQ(complete[0]["fileSize"], 16);
    EXPECT_EQ(complete[0]["replayIntegrity"], json({{"has_summary_mismatch", true}}));
    EXPECT_FALSE(outbox->payloads("worker:heartbeat").empty());
    EXPECT_EQ(outbox->payloads("worker:ready").size(), 1u);
    // `worker:ready` is the last event sent, and it is sent once.
    EXPECT_EQ(outbox->names().back(), "worker:ready");
    auto history = state::read_history(app.paths());
    ASSERT_TRUE(history);
    ASSERT_EQ(history->size(), 1u);
    EXPECT_EQ((*history)[0].title, "Worker job completed");
    // Progress also reaches the app's own event sink as `job:progress`, apart from the worker
    // events.
    EXPECT_GT(app.sink().count("job:progress"), 0u);
}

TEST_F(JobTaskRun, FailureAndClosedSession) {
    json job = payload();
    // An empty id makes the job fail validation. The same job then runs once on an open outbox and
    // once on a closed one.
    job["id"] = "";
    for (bool closed : {false, true}) {
        outbox = std::make_shared<RecordingOutbox>();
        outbox->closed_ = closed;
        run_task(job, job_heartbeat_period);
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
    // Only the open run added an entry: with the session closed, the failure is logged as a writer
    // error and no history is kept.
    EXPECT_EQ(history->size(), 1u) << "a closed session records nothing";
    auto lines = logs();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("Worker job handler error: process error: worker socket writer is closed") != std::string::npos;
    }));
}

TEST_F(JobTaskRun, ReportIsFollowedOnlyByReady) {
    struct Case {
        const char* why;
        std::string mode;
        std::string report;
    };
    const Case cases[] = {
        {"progress printed after the renderer's exit", "late", "worker:complete"},
        {"a failed render", "fail", "worker:error"},
    };
    for (const auto& c : cases) {
        ScopedEnv mode("FAKE_RENDERER_MODE", c.mode);
        outbox = std::make_shared<RecordingOutbox>();
        // A 20 ms beat means heartbeats would keep arriving after the report if beating did not
        // stop when the job ended.
        run_task(payload(), std::chrono::milliseconds(20));
        auto names = outbox->names();
        auto report = std::find(names.begin(), names.end(), c.report);
        ASSERT_NE(report, names.end()) << c.why;
        // Everything after the report must be exactly one `worker:ready`.
        EXPECT_EQ(std::vector<std::string>(report + 1, names.end()), std::vector<std::string>{"worker:ready"})
            << c.why;
    }
}

TEST_F(JobTaskRun, HeartbeatsFirstAtOnceThenEveryPeriod) {
    ScopedEnv mode("FAKE_RENDERER_MODE", "hang");
    const auto period = std::chrono::milliseconds(200);
    // The fake hangs until the cancel at 1100 ms. With a 200 ms period, beats are due at 0, 200,
    // …, 1000 ms, so at least five are expected.
    run_task(payload(), period, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        cancel.first.fire();
    });
    auto names = outbox->names();
    auto times = outbox->times();
    std::vector<Clock::time_point> beats;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == "worker:heartbeat") beats.push_back(times[i]);
    }
    // Beat i is due i periods after the start (a late one is sent at once,
    // so only the schedule is fixed, not the gaps).
    ASSERT_GE(beats.size(), 5u);
    EXPECT_LT(beats[0] - started, period) << "the first beat waits for nothing";
    for (std::size_t i = 1; i < beats.size(); ++i) {
        EXPECT_GE(beats[i] - started, static_cast<int>(i) * period) << "beat " << i << " came early";
    }
    // No extra beats: if the last event went out at 1250 ms, at most 1250 / 200 + 1 = 7 beats fit
    // into the schedule.
    EXPECT_LE(beats.size(), static_cast<std::size_t>((times.back() - started) / period) + 1);
    // The reverse search finds the last heartbeat; the events after it must be only
    // `worker:ready`.
    const auto last_beat = std::find(names.rbegin(), names.rend(), "worker:heartbeat");
    EXPECT_EQ(std::vector<std::string>(names.rbegin(), last_beat), std::vector<std::string>{"worker:ready"})
        << "nothing but ready after the last beat of a cancelled job";
}

TEST_F(JobTaskRun, CancelledJobSendsNoErrorAndRecordsNoHistory) {
    ScopedEnv mode("FAKE_RENDERER_MODE", "hang");
    // The default period: one beat at once, none before the job ends.
    run_task(payload(), job_heartbeat_period, [&] { cancel.first.fire(); });
    auto names = outbox->names();
    // With the default period, only the immediate first beat is sent before the cancel ends the
    // job.
    EXPECT_EQ(std::count(names.begin(), names.end(), "worker:heartbeat"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "worker:error"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "worker:complete"), 0);
    EXPECT_EQ(names.back(), "worker:ready");
    auto history = state::read_history(app.paths());
    ASSERT_TRUE(history);
    EXPECT_TRUE(history->empty());
    auto lines = logs();
    // The cancel is logged exactly once, at the end of a log line.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.ends_with(" Worker job cancelled " + job_id); }),
              1);
}

TEST_F(JobTaskRun, SignedAddressesStayOutOfHistoryAndLog) {
    json job = payload();
    // The address carries a query and a fragment. `files/missing` has no route, so the service
    // answers 404.
    job["replayUrl"] = "files/missing?X-Amz-Credential=who&X-Amz-Signature=s3cr3t#frag";
    run_task(job, job_heartbeat_period);
    auto errors = outbox->payloads("worker:error");
    ASSERT_EQ(errors.size(), 1u);
    const std::string sent = errors[0]["error"];
    // The error sent back to the service keeps the full address with its query.
    EXPECT_NE(sent.find("X-Amz-Signature=s3cr3t"), std::string::npos) << "the service gets its own address back";
    // History and log show the address only up to the path, without the query or the fragment.
    const std::string expected = "HTTP error: HTTP status client error (404 Not Found) for url (" + service.api_url() +
                                 "/files/missing)";
    auto history = state::read_history(app.paths());
    ASSERT_TRUE(history);
    ASSERT_EQ(history->size(), 1u);
    EXPECT_EQ((*history)[0].detail, expected);
    for (const auto& line : logs()) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
    auto lines = logs();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.ends_with("Worker job failed " + job_id + ": " + expected);
    }));
}

// A job that fails at once (refused before any download) still beats
// first: the first "worker:heartbeat" is queued before anything of the job
// runs, whatever the runtime's threads do.
TEST_F(JobTaskRun, EveryJobBeatsBeforeItsReport) {
    json job = payload();
    // A 1x1 resolution fails validation without waiting on anything, so the task's whole life is
    // as short as it gets.
    job["resolution"] = {1, 1, 1};  // refused by the validation, without waiting for anything
    auto assignment = read_job_assignment(job);
    ASSERT_TRUE(assignment);
    // Two hundred runs give thread timing many chances to reorder the first beat; the loop stops
    // at the first failure to keep the output short.
    for (int run = 0; run < 200; ++run) {
        outbox = std::make_shared<RecordingOutbox>();
        auto finished = std::make_shared<std::promise<void>>();
        // The callback captures its own shared copies of the outbox and the promise, so it stays
        // valid even if it runs after this iteration moves on.
        start_job_task(app.app(), *assignment, "tok", outbox, cancel.second, [out = outbox, finished] {
            finished->set_value();
            return out;
        });
        ASSERT_EQ(finished->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
        auto names = outbox->names();
        ASSERT_FALSE(names.empty());
        EXPECT_EQ(names.front(), "worker:heartbeat") << "run " << run;
        EXPECT_EQ(std::count(names.begin(), names.end(), "worker:heartbeat"), 1) << "run " << run;
        if (HasFailure()) break;
    }
}

// A cancel that lands as a transfer ends: right after the start while the
// download is refused, and at random moments of the first milliseconds. Each
// job ends once, cancelled or failed, and the process survives.
TEST_F(JobTaskRun, CancelsAtTransferEndsAreSafe) {
    json job = payload();
    // The job fails fast with a 404 unless the cancel arrives first, so both outcomes occur.
    job["replayUrl"] = "files/missing";  // unscripted: a 404 within a millisecond
    // The fixed seed makes the delays repeat from one test run to the next.
    std::mt19937 random(1234);
    std::size_t runs = 0, cancelled = 0, failed = 0;
    const auto until = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < until) {
        outbox = std::make_shared<RecordingOutbox>();
        auto signal = StopSignal::make();
        auto assignment = read_job_assignment(job);
        ASSERT_TRUE(assignment);
        auto finished = std::make_shared<std::promise<void>>();
        start_job_task(app.app(), *assignment, "tok", outbox, signal.second, [out = outbox, finished] {
            finished->set_value();
            return out;
        });
        // Every other run: at once; the others 0-2 ms later.
        if (runs % 2 == 1) std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
        signal.first.fire();
        ASSERT_EQ(finished->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
        ++runs;
        // A run that sent no `worker:error` counts as cancelled.
        if (outbox->payloads("worker:error").empty()) ++cancelled;
        else ++failed;
    }
    EXPECT_GT(runs, 50u);
    EXPECT_EQ(cancelled + failed, runs);
    // The number of cancel lines in the sink must match the runs counted as cancelled, so no job
    // was reported both ways or twice.
    auto lines = app.sink().logs();
    EXPECT_EQ(static_cast<std::size_t>(std::count(lines.begin(), lines.end(), "Worker job cancelled " + job_id)),
              cancelled);
}

TEST(JobTask, DetailText) {
    // 15 × 1048576 bytes is exactly 15 MB, printed with one decimal.
    EXPECT_EQ(job_detail_text(48213, 15 * 1048576), "48213ms | 15.0 MB");
    EXPECT_EQ(job_detail_text(0, 0), "0ms | 0.0 MB");
    EXPECT_EQ(job_detail_text(1, 262144), "1ms | 0.2 MB");  // an exact tie rounds to even
    // 786432 bytes is 0.75 MB, also a tie, which rounds up to the even digit 8.
    EXPECT_EQ(job_detail_text(1, 786432), "1ms | 0.8 MB");
}

}  // namespace
}  // namespace ravo::render
