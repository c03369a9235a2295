// Every writer of the settings runs its load-change-save under the one
// process-wide update: a second writer that changes another field in the
// middle of it keeps its change, and so does the writer.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>

#include "app/commands/settings_command.h"
#include "app/commands/account_commands.h"
#include "fake_service.h"
#include "state/settings.h"
#include "state/settings_testing.h"
#include "test_app.h"
#include "test_support/build_paths.h"
#include "benchmark/benchmark_run.h"
#include "worker/connection.h"

namespace ravo::worker {
namespace {

using nlohmann::json;
using test::FakeService;
using test::TestApp;

// No writer of the system touches the filters; the racer sets them.
const state::Filter racer_filter{state::FilterField::accuracy, state::FilterOp::gte, 97.5};

// Arms a racer at the writer's (skip + 1)-th save: before that save takes
// the settings lock, another thread runs a whole update of `filters`. A
// writer that holds the update from its load to its save keeps the racer
// waiting until it is done; one that loaded outside it writes its stale
// copy over the racer's change.
class Racer {
public:
    Racer(const state::AppPaths& paths, int skip) : paths_(paths) { arm(skip); }
    ~Racer() { state::testing::before_next_config_save({}); }

    // Whether the racer ran, and its update succeeded.
    bool finished() {
        if (!race_) return false;
        auto r = race_->get();
        return r.has_value();
    }

private:
    void arm(int skip) {
        state::testing::before_next_config_save([this, skip] {
            if (skip > 0) return arm(skip - 1);
            race_ = std::async(std::launch::async, [this] {
                return state::update_config(paths_, [](state::AppConfig& c) -> Result<void> {
                    c.filters = {racer_filter};
                    return {};
                });
            });
            // Long enough for the racer's own update when nothing holds it back.
            (void)race_->wait_for(std::chrono::milliseconds(300));
        });
    }

    const state::AppPaths& paths_;
    std::optional<std::shared_future<Result<state::AppConfig>>> race_;
};

class SettingsWriters : public ::testing::Test {
protected:
    void SetUp() override {
        app.configure([&](state::AppConfig& c) {
            c.api_url = service.api_url();
            c.renderer_override_path = test::fake_renderer_program();
            c.username = "player";
            c.server_auto_reconnect = true;
        });
        app.set_secret(state::SecretKind::api_token, test::jwt_expiring_in(3600));
        service.route("GET", "/servers/slots", FakeService::answer(200, {{"data", {{"slots", 3}}}}));
        service.route("GET", "/servers/benchmark/config",
                      FakeService::answer(200, {{"data",
                                                 {{"minDownloadMbps", 0.001},
                                                  {"minUploadMbps", 0.001},
                                                  {"maxRenderMs", 60000},
                                                  {"uploadBytes", 500},
                                                  {"downloadSources", {{{"label", "Test"}, {"url", "speed"}, {"bytes", 1000}}}},
                                                  {"uploadUrl", "/api/v1/upload"},
                                                  {"replayUrl", "files/replay"},
                                                  {"mapsetUrl", "files/mapset"}}}}));
        service.route("GET", "/speed", json::array({{{"status", 200}, {"text", std::string(4000, 's')}}}));
        service.route("POST", "/upload", json::array({{{"status", 200}, {"text", ""}}}));
        service.route("GET", "/files/replay", json::array({{{"status", 200}, {"text", "replay"}}}));
        service.route("GET", "/files/mapset", json::array({{{"status", 200}, {"text", "mapset"}}}));
        service.route("PATCH", "/servers/me", FakeService::answer(200, {{"data", nullptr}}));
    }

    state::SaveSettingsInput form() const {
        auto input = ravo::json::from_value<state::SaveSettingsInput>(ravo::json::Value{
            {"apiUrl", service.api_url()},
            {"frontendUrl", "https://ravo.example"},
            {"resolution", "p720"},
            {"autoRenderer", {{"source", "osuStable"}}},
            {"discordEnabled", false},
            {"serverName", "Renamed PC"},
            {"rendererOverridePath", test::fake_renderer_program()},
            {"autostart", false},
            {"connectWorkerOnLaunch", true},
            {"closeToTrayOnExit", true}});
        if (!input) std::abort();
        return *input;
    }

    FakeService service;
    TestApp app;
};

TEST_F(SettingsWriters, KeepASecondWritersChange) {
    struct Case {
        const char* writer;
        int skip;  // saves of the writer before the one raced
        std::function<Result<void>()> run;
        std::function<void(const state::AppConfig&)> check;  // the writer's own change
    };
    const Case cases[] = {
        {"benchmark (the GPU name)", 0,
         [&]() -> Result<void> {
             auto r = app.run(benchmark::perform_benchmark(app.app()), std::chrono::seconds(60));
             if (!r) return std::unexpected(r.error());
             return {};
         },
         [](const state::AppConfig& c) { EXPECT_EQ(c.server_gpu, "Fake Adapter 9000"); }},
        {"settings command", 0, [&] { return app::save_settings(app.app(), form()); },
         [](const state::AppConfig& c) { EXPECT_EQ(c.server_name, "Renamed PC"); }},
        {"worker shutdown", 0, [&] { return app.run(shutdown_worker(app.app())); },
         [](const state::AppConfig& c) { EXPECT_FALSE(c.server_auto_reconnect); }},
        // Its first save is the worker shutdown's; the second its own.
        {"logout", 1, [&] { return app.run(app::logout(app.app())); },
         [](const state::AppConfig& c) { EXPECT_EQ(c.username, ""); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.writer);
        app.configure([](state::AppConfig& config) {
            config.filters.clear();
            config.username = "player";
            config.server_auto_reconnect = true;
        });
        Racer racer(app.paths(), c.skip);
        auto written = c.run();
        ASSERT_TRUE(written) << written.error().display();
        EXPECT_TRUE(racer.finished());
        auto config = app.config();
        c.check(config);
        ASSERT_EQ(config.filters.size(), 1u);
        EXPECT_EQ(std::get<double>(config.filters[0].value), 97.5);
    }
}

}  // namespace
}  // namespace ravo::worker
