// The benchmark against the fake service, with the renderer played by
// fake_renderer: configuration and its fallback, speed tests, test files,
// the test render, the verdict and what is stored.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <optional>

#include "benchmark/benchmark_run.h"
#include "fake_service.h"
#include "platform/temp_dir.h"
#include "state/history.h"
#include "state/secrets.h"
#include "support/files.h"
#include "support/json.h"
#include "test_app.h"
#include "test_support/build_paths.h"
#include "test_support/env.h"
#include "test_support/resident_memory.h"
#include "test_support/temp_dir.h"

namespace ravo::benchmark {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::FakeService;
using test::TestApp;

// Sets an environment variable for one test.
using ScopedEnv = test::EnvGuard;

// Entries in the user temp folder whose names begin with ravo-benchmark-; rfind(prefix, 0) == 0 is
// a prefix test. Empty if the temp folder cannot be found.
std::vector<fs::path> benchmark_files() {
    std::vector<fs::path> out;
    auto temp = platform::user_temp_dir();
    if (!temp) return out;
    for (const auto& e : fs::directory_iterator(*temp)) {
        if (e.path().filename().string().rfind("ravo-benchmark-", 0) == 0) out.push_back(e.path());
    }
    return out;
}

class Benchmark : public ::testing::Test {
protected:
#ifdef _WIN32
    // The tests count the benchmark files in the user temp folder. Under Wine
    // every test program shares the prefix's one, and the command tests run
    // benchmarks too: a temp folder of this program's own keeps theirs out of
    // the count. (On Linux the test's TMPDIR does the same.)
    static void SetUpTestSuite() {
        // The folder must outlive the guards that point at it, so it is made first and dropped
        // last.
        own_temp_.emplace();
        const std::string path = files::path_text(own_temp_->path());
        // TMP and TEMP both point at the private folder.
        tmp_.emplace("TMP", path);
        temp_.emplace("TEMP", path);
    }
    static void TearDownTestSuite() {
        temp_.reset();  // the old values come back
        tmp_.reset();
        own_temp_.reset();
    }
    static inline std::optional<test::TempDir> own_temp_;
    static inline std::optional<test::EnvGuard> tmp_, temp_;
#endif

    void SetUp() override {
        // The fake service and fake renderer stand in for the real ones. The 1080p preset yields
        // the --width 1920 the render test checks.
        app.configure([&](state::AppConfig& c) {
            c.api_url = service.api_url();
            c.renderer_override_path = test::fake_renderer_program();
            c.resolution = state::ResolutionPreset::p1080;
        });
        // An hour of validity means no refresh is attempted during a run.
        app.set_secret(state::SecretKind::api_token, test::jwt_expiring_in(3600));
        // Three free slots, so the slot check passes; Refusals sets zero to see it fail.
        service.route("GET", "/servers/slots", FakeService::answer(200, {{"data", {{"slots", 3}}}}));
        // Thresholds this low let the few thousand bytes served pass. The second source must never
        // be fetched.
        config(json{{"minDownloadMbps", 0.001},
                    {"minUploadMbps", 0.001},
                    {"maxRenderMs", 60000},
                    {"uploadBytes", 500},
                    {"downloadSources", {{{"label", "Test"}, {"url", "speed"}, {"bytes", 1000}},
                                         {{"label", "Unused"}, {"url", "unused"}, {"bytes", 1}}}},
                    {"uploadUrl", "/api/v1/upload"},
                    {"replayUrl", "files/replay"},
                    {"mapsetUrl", "files/mapset"}});
        // 4000 bytes, so speed_test_bytes can be checked against the announced 1000.
        service.route("GET", "/speed", json::array({{{"status", 200}, {"text", std::string(4000, 's')}}}));
        service.route("POST", "/upload", json::array({{{"status", 200}, {"text", ""}}}));
        service.route("GET", "/files/replay", json::array({{{"status", 200}, {"text", "replay"}}}));
        service.route("GET", "/files/mapset", json::array({{{"status", 200}, {"text", "mapset"}}}));
    }
    // Replaces the benchmark configuration the service hands out.
    void config(json data) {
        service.route("GET", "/servers/benchmark/config", FakeService::answer(200, {{"data", std::move(data)}}));
    }
    // Sixty seconds bounds the whole run.
    Result<state::BenchmarkResult> run() { return app.run(perform_benchmark(app.app()), std::chrono::seconds(60)); }
    std::vector<std::string> logs() const {
        return app.app().state().with_runtime([](state::RuntimeData& d) { return d.logs; });
    }

    FakeService service;
    TestApp app;
};

TEST_F(Benchmark, PassesAndStoresTheResult) {
    const fs::path args_file = app.root() / "args.txt";
    // The fake renderer writes its arguments one per line to the file named here, read back below.
    ScopedEnv args_env("FAKE_RENDERER_ARGS", args_file.string());
    auto result = run();
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->gpu_name, "Fake Adapter 9000");
    EXPECT_EQ(result->benchmark_source, "Test");
    EXPECT_GE(result->speed_test_bytes, 1000u);
    EXPECT_GT(result->upload_mbps, 0);
    EXPECT_EQ(result->max_render_ms, 60000u);
    EXPECT_TRUE(state::is_benchmark_eligible(*result));

    // Only the first source; the upload is at least 1 MiB of 'B' with the token (same origin).
    EXPECT_TRUE(service.requests_to("GET", "/unused").empty());
    auto uploads = service.requests_to("POST", "/upload");
    ASSERT_EQ(uploads.size(), 1u);
    // Even with uploadBytes at 500, the body sent is 1048576 bytes of 'B'.
    EXPECT_EQ(uploads[0]["body"].get<std::string>(), std::string(1048576, 'B'));
    EXPECT_EQ(uploads[0]["headers"]["authorization"].get<std::string>().rfind("Bearer ", 0), 0u);

    // The test render's command line and the cleaned-up files.
    std::ifstream in(args_file);
    std::vector<std::string> args;
    for (std::string line; std::getline(in, line);) args.push_back(line);
    ASSERT_EQ(args.size(), 14u);
    EXPECT_EQ(args[6], "--width");
    EXPECT_EQ(args[7], "1920");
    EXPECT_EQ(args[12], "--end");
    // The test render and downloads leave no ravo-benchmark- file behind.
    EXPECT_TRUE(benchmark_files().empty());

    // A pass stores the GPU name in config as server_gpu, the result as last_benchmark, a done
    // progress entry and one history record.
    EXPECT_EQ(app.config().server_gpu, "Fake Adapter 9000");
    auto stored = app.app().state().with_runtime([](state::RuntimeData& d) { return std::pair(d.last_benchmark, d.benchmark); });
    ASSERT_TRUE(stored.first);
    EXPECT_EQ(stored.first->gpu_name, "Fake Adapter 9000");
    ASSERT_TRUE(stored.second);
    EXPECT_EQ(stored.second->phase, "done");
    EXPECT_EQ(stored.second->message, "Benchmark passed");
    auto history = state::read_history(app.paths());
    ASSERT_TRUE(history);
    ASSERT_EQ(history->size(), 1u);
    EXPECT_EQ((*history)[0].title, "Benchmark passed");
}

// The speed tests' progress only rises: the download's, computed on the
// HTTP thread while the body arrives, is all published before the upload
// test's 16 %. A body that starts late (past the half second after which
// the download reports) arrives in many chunks, each with its progress.
TEST_F(Benchmark, SpeedTestProgressNeverGoesBack) {
    // 4 MiB after a 550 ms delay, so the body starts past the half second and comes in many
    // chunks.
    service.route("GET", "/speed",
                  json::array({{{"status", 200}, {"text", std::string(4 << 20, 's')}, {"delayMs", 550}}}));
    BenchmarkConfigPayload config;
    config.download_sources = {{"Test", "speed", 4 << 20}};
    config.upload_url = "/api/v1/upload";
    config.upload_bytes = 500;
    // Repeated six times to catch an ordering between threads that shows only on some runs.
    for (int run = 0; run < 6; ++run) {
        SCOPED_TRACE(run);
        app.sink().clear();
        auto speed = app.run(run_speed_test(app.app(), "token", config));
        ASSERT_TRUE(speed) << speed.error().display();
        std::vector<double> seen;
        // Takes the percent from every app:state snapshot that has a benchmark object; other
        // events are skipped.
        for (const auto& event : app.sink().events()) {
            if (event.name != "app:state") continue;
            auto snapshot = json::parse(event.payload, nullptr, false);
            if (snapshot.is_discarded() || !snapshot["runtime"]["benchmark"].is_object()) continue;
            seen.push_back(snapshot["runtime"]["benchmark"]["percent"].get<double>());
        }
        ASSERT_FALSE(seen.empty());
        EXPECT_LT(seen.front(), 16) << "the download reported its progress";
        EXPECT_EQ(seen.back(), 20);
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << json(seen).dump();
    }
}

TEST_F(Benchmark, LegacyFallbackWhenTheServiceHasNoConfiguration) {
    // A 404 on the configuration switches the run to the legacy routes under /servers/benchmark.
    service.route("GET", "/servers/benchmark/config", FakeService::answer(404, {{"error", "nope"}}));
    service.route("GET", "/servers/benchmark/speed-test", json::array({{{"status", 200}, {"text", "abc"}}}));
    service.route("GET", "/servers/benchmark/replay", json::array({{{"status", 200}, {"text", "r"}}}));
    service.route("GET", "/servers/benchmark/mapset", json::array({{{"status", 200}, {"text", "m"}}}));
    auto result = run();
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->benchmark_source, "Ravo API legacy");
    // The legacy configuration asks for 40 Mbps and runs no upload test, so upload_mbps stays 0.
    EXPECT_EQ(result->min_mbps, 40);
    EXPECT_EQ(result->upload_mbps, 0);
    EXPECT_FALSE(state::is_benchmark_eligible(*result));  // a few bytes are far below 40 Mbps
    auto lines = logs();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("Benchmark config endpoint is not available on this API version; using legacy speed-test "
                      "fallback") != std::string::npos;
    }));
    auto history = state::read_history(app.paths());
    ASSERT_TRUE(history);
    // A run that finishes but misses the thresholds is still stored in history, under its own
    // title.
    EXPECT_EQ((*history)[0].title, "Benchmark completed but not eligible");
}

TEST_F(Benchmark, Refusals) {
    struct Case {
        const char* why;
        std::function<void()> setup;
        std::string expected;
    };
    // The cases run in order on one fixture and their setups pile up. The failing renderer mode is
    // cleared by the second case, but the empty mapset, the refused speed test and the missing
    // slot stay for the cases after them. Each expected error must therefore be the first one the
    // run reaches.
    const std::vector<Case> cases = {
        {"a renderer that fails reports its error tail",
         [] { test::set_env("FAKE_RENDERER_MODE", "fail"); },
         "process error: renderer exited with exit code: 3: warming up 3%\nprogress 40%"},
        {"a mapset above nothing: an empty download",
         [&] {
             test::set_env("FAKE_RENDERER_MODE", std::nullopt);
             service.route("GET", "/files/mapset", json::array({{{"status", 200}, {"text", ""}}}));
         },
         "process error: benchmark asset download was empty"},
        {"a refused speed test",
         [&] { service.route("GET", "/speed", json::array({{{"status", 500}, {"text", std::string(4000, 'e')}}})); },
         "HTTP error: HTTP status server error (500 Internal Server Error) for url (" + service.api_url() + "/speed)"},
        {"no free slot", [&] { service.route("GET", "/servers/slots", FakeService::answer(200, {{"data", {{"slots", 0}}}})); },
         "process error: No public renderer slots are available right now"},
        {"signed out", [&] { app.set_secret(state::SecretKind::api_token, ""); },
         "authentication error: login required to run benchmark"},
    };
    for (const auto& c : cases) {
        c.setup();
        auto result = run();
        ASSERT_FALSE(result) << c.why;
        EXPECT_EQ(result.error().display(), c.expected) << c.why;
        // Every failure still removes its temp files.
        EXPECT_TRUE(benchmark_files().empty()) << c.why;
    }
    test::set_env("FAKE_RENDERER_MODE", std::nullopt);
    // No failed run leaves a last_benchmark behind.
    EXPECT_FALSE(app.app().state().with_runtime([](state::RuntimeData& d) { return d.last_benchmark; }));
}

TEST_F(Benchmark, AssetCapBothSides) {
    // /ten announces content-length 10; /chunked leaves the length out.
    service.route("GET", "/ten", json::array({{{"status", 200},
                                                {"text", "0123456789"},
                                                {"headers", {{"content-length", "10"}}}}}));
    service.route("GET", "/chunked", json::array({{{"status", 200}, {"text", "0123456789"}}}));
    struct Case {
        const char* why;
        std::uint64_t cap;
        std::string expected;
    };
    // The cap is inclusive: a body of exactly cap bytes passes, one byte more is refused from the
    // header alone.
    const std::vector<Case> cases = {
        {"cap - 1 refuses the announced length", 9, "process error: benchmark asset is too large: 10 bytes"},
        {"a body of exactly the cap", 10, "ok"},
        {"cap + 1", 11, "ok"},
    };
    // Without an announced length the running count refuses it, and the file goes.
    auto chunked = app.run(download_benchmark_asset(app.app(), "tok", "chunked", "osr", 9));
    ASSERT_FALSE(chunked);
    EXPECT_EQ(chunked.error().display(), "process error: benchmark asset exceeded 9 bytes");
    for (const auto& c : cases) {
        // A passing download returns a path ending in the extension it was given, removed here so
        // the folder check at the end holds.
        auto path = app.run(download_benchmark_asset(app.app(), "tok", "ten", ".osr", c.cap));
        EXPECT_EQ(path ? std::string("ok") : path.error().display(), c.expected) << c.why;
        if (path) {
            EXPECT_EQ(path->extension(), ".osr") << c.why;
            fs::remove(*path);
        }
    }
    EXPECT_TRUE(benchmark_files().empty());
}

TEST_F(Benchmark, UploadAnswerBodyIsNeverHeld) {
    // 64 MiB after each status: held whole, it would show in resident memory.
    constexpr std::uint64_t answer_bytes = 64 << 20;
    struct Case {
        const char* why;
        int status;
        std::string expected;  // "ok" or the error's display text
    };
    const Case cases[] = {
        {"success: the speed is measured, the body discarded", 200, "ok"},
        {"a refusal reads as its status alone", 500,
         "HTTP error: HTTP status server error (500 Internal Server Error) for url (" + service.api_url() + "/upload)"},
        {"404 skips the upload test", 404, "skipped"},
    };
    // The legacy configuration with an upload URL added, so the upload test runs.
    auto config = legacy_benchmark_config();
    config.upload_url = "/api/v1/upload";
    config.upload_bytes = 500;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        service.route("POST", "/upload", json::array({{{"status", c.status}, {"text", "{}"}, {"padTo", answer_bytes}}}));
        test::ResidentGrowth memory;
        auto mbps = app.run(run_upload_test(app.app(), "tok", config));
        EXPECT_LT(memory.growth().value_or(0), std::uint64_t{32} << 20) << "bytes more resident";
        // Maps the outcome to a single string: the error text, "ok" for a positive rate, or
        // "skipped" for zero.
        const std::string got = !mbps ? mbps.error().display() : *mbps > 0 ? "ok" : "skipped";
        EXPECT_EQ(got, c.expected);
    }
}

TEST(BenchmarkRecords, ConfigurationReading) {
    auto legacy = legacy_benchmark_config();
    // The legacy source is the fixed speed-test route with duration=12.
    EXPECT_EQ(legacy.download_sources.at(0).url, "/api/v1/servers/benchmark/speed-test?duration=12");
    auto missing = ravo::json::parse<BenchmarkConfigPayload>(
        R"({"minDownloadMbps":40,"minUploadMbps":0,"maxRenderMs":1,"uploadBytes":0,"downloadSources":[]})");
    ASSERT_FALSE(missing);
    // The error names the missing field.
    EXPECT_NE(missing.error().message.find("missing field `uploadUrl`"), std::string::npos);
    auto fractional = ravo::json::parse<BenchmarkConfigPayload>(
        R"({"minDownloadMbps":40,"minUploadMbps":0,"maxRenderMs":60000.5,"uploadBytes":0,"downloadSources":[],"uploadUrl":""})");
    // maxRenderMs must be a whole number, so 60000.5 is refused.
    EXPECT_FALSE(fractional);
    // A negative exit code is printed as its unsigned 32-bit hex form, and a tail of only spaces
    // adds nothing after it.
    EXPECT_EQ(render_failure_text(-1073741819, "  "), "renderer exited with exit code: 0xc0000005");
}

}  // namespace
}  // namespace ravo::benchmark
