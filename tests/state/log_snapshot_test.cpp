/*
 * Tests push_log, which appends a time-stamped line to logs/latest.log, keeps the last 300 lines
 * in memory and emits "log" then "app:state". Also tests build_app_state, which writes config,
 * runtime, history and logs into one JSON text in a fixed key order. Runtime setters emit
 * app:state once their change is made, and a damaged config stops the state snapshot but not the
 * log event. snapshot parses that text, reporting a failure and parsing "{}" in its place.
 */
#include <cmath>
#include <fstream>
#include <limits>
#include <regex>

#include <gtest/gtest.h>

#include "state/activity_log.h"
#include "state/history.h"
#include "state/secrets.h"
#include "state/settings.h"
#include "state/snapshot.h"
#include "test_support/file_contents.h"
#include "test_support/profile.h"

namespace ravo::state {
namespace {

json::Value snapshot(const AppHandle& app) {
    auto s = build_app_state(app);
    EXPECT_TRUE(s) << (s ? "" : s.error().display());
    return json::Value::parse(s.value_or("{}"));
}

TEST(ActivityLog, FirstLineCreatesTheFileThenLogAndStateEvents) {
    test::Profile p;
    // With the folder gone, the first push must create it.
    std::filesystem::remove_all(p.paths.logs_dir);
    push_log(p.app, "Worker disconnected");
    std::string file = test::read_file(p.paths.logs_dir / "latest.log");
    // A UTC time stamp, one space, the message and a newline.
    EXPECT_TRUE(std::regex_match(file, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ Worker disconnected\n)"))) << file;
    auto events = p.sink->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "log");
    // The log event's payload is the line as a JSON string, without its newline.
    EXPECT_EQ(json::Value::parse(events[0].payload).get<std::string>() + "\n", file);
    EXPECT_EQ(events[1].name, "app:state");
}

TEST(ActivityLog, KeepsLast300InMemoryAndEverythingInTheFile) {
    test::Profile p;
    std::ofstream(p.paths.logs_dir / "latest.log", std::ios::binary) << "earlier run\n";
    for (int i = 1; i <= 301; ++i) push_log(p.app, std::to_string(i));
    auto logs = snapshot(p.app)["logs"];
    ASSERT_EQ(logs.size(), 300u);
    EXPECT_TRUE(logs.front().get<std::string>().ends_with(" 2"));
    EXPECT_TRUE(logs.back().get<std::string>().ends_with(" 301"));
    std::string file = test::read_file(p.paths.logs_dir / "latest.log");
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 302);
    EXPECT_EQ(file.rfind("earlier run\n", 0), 0u);
}

TEST(ActivityLog, OddMessagesAndUnwritableFolder) {
    test::Profile p;
    push_log(p.app, "");
    push_log(p.app, "two\nlines");
    auto logs = snapshot(p.app)["logs"];
    // 21 = a 20-character time stamp plus one space; an empty message adds nothing.
    EXPECT_EQ(logs[0].get<std::string>().size(), 21u);  // time stamp and one space
    // An embedded newline is kept inside one entry, not split into two.
    EXPECT_TRUE(logs[1].get<std::string>().ends_with(" two\nlines"));

    // A file where the logs folder should be: lines still reach the UI.
    test::Profile q;
    std::filesystem::remove_all(q.paths.logs_dir);
    // A plain file at the logs folder's path blocks writing. The line still produces both events.
    std::ofstream(q.paths.logs_dir) << "not a folder";
    push_log(q.app, "still shown");
    EXPECT_EQ(q.sink->names(), (std::vector<std::string>{"log", "app:state"}));
}

TEST(Snapshot, KeysInOrderAndDefaults) {
    test::Profile p;
    auto s = build_app_state(p.app);
    ASSERT_TRUE(s) << s.error().display();
    // config comes first, and machineId is first inside it.
    EXPECT_EQ(s->rfind(R"({"config":{"machineId":")", 0), 0u);
    EXPECT_NE(s->find(R"(},"runtime":{"isAuthenticated":false,"watcherStatus":"stopped","osuStableDetected":)"), std::string::npos);
    EXPECT_NE(s->find(R"("lastAutoRendererEvent":null,"rendererInstalled":false,"workerStatus":"disconnected","activeJobId":null,"benchmark":null,"lastBenchmark":null},"history":[],"logs":[]})"),
              std::string::npos)
        << *s;
}

TEST(Snapshot, ReflectsTokenRendererAndRuntime) {
    test::Profile p;
    ASSERT_TRUE(store_secret(p.paths, SecretKind::api_token, "expired.jwt.token"));
    // A NaN percent is written as null.
    set_benchmark_progress(p.app, BenchmarkProgress{"render", std::numeric_limits<double>::quiet_NaN(), "Rendering"});
    set_active_job_id(p.app, "job-1");
    set_last_auto_renderer_event(p.app, AutoRendererEvent{"r.osr", "t", "d", "started"});
    auto s = snapshot(p.app);
    EXPECT_TRUE(s["runtime"]["isAuthenticated"].get<bool>());
    EXPECT_TRUE(s["runtime"]["benchmark"]["percent"].is_null());
    EXPECT_EQ(s["runtime"]["activeJobId"], "job-1");
    // Compared as dump text, so the key order shown is part of the check.
    EXPECT_EQ(s["runtime"]["lastAutoRendererEvent"].dump(), R"({"detail":"d","replayName":"r.osr","status":"started","title":"t"})");
    set_active_job_id(p.app, std::nullopt);
    EXPECT_TRUE(snapshot(p.app)["runtime"]["activeJobId"].is_null());

    // Sets the renderer override path, then reads rendererInstalled from a fresh snapshot.
    auto with_override = [&](std::string path) -> bool {
        EXPECT_TRUE(update_config(p.paths, [&](AppConfig& c) -> Result<void> {
            c.renderer_override_path = path;
            return {};
        }));
        return snapshot(p.app)["runtime"]["rendererInstalled"].get<bool>();
    };
    // Any non-blank override counts as installed.
    EXPECT_TRUE(with_override("/does/not/exist"));  // existence is not tested
    // A whitespace-only override counts as no override.
    EXPECT_FALSE(with_override("   "));
    std::filesystem::create_directories(p.paths.bin_dir / "ravo.exe");  // anything by that name
    // An empty override falls back to bin_dir/ravo.exe, where even a directory by that name
    // counts.
    EXPECT_TRUE(with_override(""));
}

TEST(Snapshot, DamagedConfigSilencesStateButNotLog) {
    test::Profile p;
    ASSERT_TRUE(load_config(p.paths));
    // A truncated config makes build_app_state fail, while push_log still emits its "log" event.
    std::ofstream(p.paths.config_file, std::ios::trunc) << "{";
    // Clears the sink so that only events from the next push are seen.
    p.sink->clear();
    push_log(p.app, "line");
    EXPECT_EQ(p.sink->names(), std::vector<std::string>{"log"});
    auto s = build_app_state(p.app);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().display(), "JSON error: EOF while parsing an object at line 1 column 1");
}

TEST(Snapshot, SettersEmitAfterTheirChange) {
    test::Profile p;
    set_worker_status(p.app, WorkerConnectionStatus::connected);
    auto events = p.sink->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(json::Value::parse(events[0].payload)["runtime"]["workerStatus"], "connected");
    // Fields are positional; 1 << 20 = 1048576.
    BenchmarkResult result{1000, 50.5, 10, 20, 1 << 20, "cdn", 60000, 25, 5, "GPU"};
    set_last_benchmark(p.app, result);
    EXPECT_EQ(snapshot(p.app)["runtime"]["lastBenchmark"]["downloadMbps"], 50.5);
    // uploadMbps was given as integer 10 but is written as 10.0, so it is serialised as a
    // floating-point number.
    EXPECT_NE(build_app_state(p.app)->find(R"("lastBenchmark":{"renderTimeMs":1000,"downloadMbps":50.5,"uploadMbps":10.0,)"),
              std::string::npos);
}

}  // namespace
}  // namespace ravo::state
