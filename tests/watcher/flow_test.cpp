// The auto renderer whole: start_watcher through the command table on a
// temporary osu!stable folder, the real change watcher and stability wait,
// the fake service. Replays renamed into Data/r one after another go online,
// fall back to the upload, are filtered, ignored or skipped; stop ends it.
// Expected values come from the fixture files, never from the code.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "app/commands/commands.h"
#include "command_call.h"
#include "fake_service.h"
#include "state/history.h"
#include "state/secrets.h"
#include "support/files.h"
#include "test_app.h"
#include "uploads.h"
#include "watcher/watcher.h"
#include "watcher_fixtures.h"
#include "test_support/env.h"

namespace ravo::watcher {
namespace {

using namespace std::chrono_literals;
using app::CommandReply;
using test::FakeService;
using testing::four_key_beatmap;
using testing::seven_key_beatmap;

class AutoRendererFlow : public ::testing::Test {
protected:
    AutoRendererFlow() {
        test::set_env("LOCALAPPDATA", std::nullopt);
        app::register_commands(table);
        EXPECT_EQ(osu.add_beatmap(seven_key_beatmap.file, "113273 HTT - Gohan wa Okazu"), seven_key_beatmap.md5);
        EXPECT_EQ(osu.add_beatmap(four_key_beatmap.file, "unsubmitted"), four_key_beatmap.md5);
        app.configure([&](state::AppConfig& c) {
            c.auto_renderer.osu_stable_path_override = osu.root.string();
            c.auto_renderer.key_counts = {7};
            c.api_url = service.api_url();
        });
        app.set_secret(state::SecretKind::api_token, token);
    }
    ~AutoRendererFlow() override {
        stop_replay_watcher(app.app());
        EXPECT_TRUE(testing::wait_until([] { return running_scan_loops() == 0; }));
    }

    CommandReply call(std::string_view name) { return testing::call_command(table, app.app(), name); }

    std::vector<state::HistoryEntry> history() const {
        auto entries = state::read_history(app.paths());
        return entries ? *entries : std::vector<state::HistoryEntry>{};
    }

    // Renames the replay in and waits for its outcome; the event it gave.
    state::AutoRendererEvent drop(std::string_view name, std::string_view bytes) {
        const std::size_t before = history().size();
        app.sink().clear();
        osu.add_replay(name, bytes);
        auto added = std::chrono::steady_clock::now();
        // The history entry is written first, then the event is set.
        EXPECT_TRUE(testing::wait_until(
            [&] {
                auto entries = history();
                auto e = testing::last_event(app.app());
                return entries.size() > before && e && e->detail == entries[0].detail;
            },
            15s))
            << name;
        took = std::chrono::steady_clock::now() - added;
        auto e = testing::last_event(app.app());
        EXPECT_TRUE(e) << name;
        return e ? *e : state::AutoRendererEvent{};
    }

    FakeService service;
    test::TestApp app;
    app::CommandTable table;
    testing::OsuInstall osu{app.root() / "osu!"};
    const std::string token = test::jwt_expiring_in(3600);
    std::chrono::steady_clock::duration took{};
};

TEST_F(AutoRendererFlow, ReplaysFromDropToEvent) {
    const std::string title(seven_key_beatmap.title);
    const std::string summary(seven_key_beatmap.summary);
    const std::string md5(seven_key_beatmap.md5);
    osu.add_replay("old.osr", testing::mania_replay(md5, 1));
    // The first score is taken, the second refused with the service's text.
    service.route("POST", "/client/score",
                  nlohmann::json::array({FakeService::answer(201, {{"data", {{"jobId", "online-1"}}}}),
                                         FakeService::answer(400, {{"error", {{"message",
                                                                               "No se pudo descargar el replay oficial"}}}})}));
    service.route("POST", "/client/local-replay", FakeService::answer(201, {{"jobId", "local-1"}}));

    ASSERT_EQ(call("start_watcher"), CommandReply(std::string("null")));
    EXPECT_EQ(testing::watcher_status(app.app()), state::WatcherStatus::running);
    EXPECT_EQ(app.sink().logs(), std::vector<std::string>{"Auto renderer watcher started for osu!stable at " +
                                                          files::path_text(std::filesystem::canonical(osu.root)) +
                                                          " (ignoring 1 existing replays)"});

    // A usable online score: rendered by reference, after one stability
    // sleep and well before a second scan would have come.
    auto online = drop("online.osr", testing::mania_replay(md5, testing::mania_replay_online_id));
    EXPECT_EQ(online.replay_name, title);
    EXPECT_EQ(online.title, title);
    EXPECT_EQ(online.detail, summary + " | Render job online-1.");
    EXPECT_EQ(online.status, "started");
    EXPECT_LT(took, 3s);
    auto scores = service.requests_to("POST", "/client/score");
    ASSERT_EQ(scores.size(), 1u);
    EXPECT_EQ(scores[0]["headers"]["authorization"], "Bearer " + token);
    auto body = nlohmann::json::parse(scores[0]["body"].get<std::string>());
    EXPECT_NEAR(body["accuracy"].get<double>(), testing::mania_replay_accuracy, 1e-9);
    body.erase("accuracy");
    const nlohmann::json want_score = {
        {"beatmapId", 294291},      {"beatmapMd5", md5},      {"beatmapSetId", 113273},
        {"combo", 3508},            {"keyCount", 7},          {"longNoteCount", 92},
        {"mods", "NM"},             {"normalNoteCount", 1127}, {"onlineScoreId", testing::mania_replay_online_id},
        {"replayOriginalName", "online.osr"}, {"resolution", "p720"}, {"score", testing::mania_replay_score},
    };
    EXPECT_EQ(body, want_score);
    // The log line may follow the event by a moment.
    EXPECT_TRUE(testing::wait_until([&] { return app.sink().logs().size() >= 1; }, 5s));
    EXPECT_EQ(app.sink().logs(), std::vector<std::string>{"Auto render started for " + title});

    // The service cannot fetch this score's replay: the replay and the
    // mapset folder go up instead, in the form's order.
    const std::string fallback_bytes = testing::mania_replay(md5, 5);
    auto fallback = drop("fallback.osr", fallback_bytes);
    EXPECT_EQ(fallback.detail, summary + " | Render job local-1.");
    EXPECT_EQ(fallback.status, "started");
    const auto fallback_logs =
        testing::fallback_logs(title, "process error: auto-render submit failed (/api/v1/client/score 400 Bad "
                                      "Request): No se pudo descargar el replay oficial");
    EXPECT_TRUE(testing::wait_until([&] { return app.sink().logs().size() >= fallback_logs.size(); }, 5s));
    EXPECT_EQ(app.sink().logs(), fallback_logs);
    auto uploads = service.requests_to("POST", "/client/local-replay");
    ASSERT_EQ(uploads.size(), 1u);
    testing::expect_seven_key_upload(uploads[0], token, "fallback.osr", fallback_bytes, "p720");
    EXPECT_TRUE(std::filesystem::is_empty(app.paths().data_dir / "auto-render-local-mapsets"));

    // The 4-key beatmap is outside the key filter.
    auto filtered = drop("four.osr", testing::mania_replay(four_key_beatmap.md5, 77));
    EXPECT_EQ(filtered.replay_name, "four.osr");
    EXPECT_EQ(filtered.title, four_key_beatmap.title);
    EXPECT_EQ(filtered.detail, std::string(four_key_beatmap.summary) + " | Ignored by current auto-render filters.");
    EXPECT_EQ(filtered.status, "ignored");

    // Another mode, and a beatmap that is not in Songs.
    auto taiko = drop("taiko.osr", testing::fixture_replay("taiko.osr"));
    EXPECT_EQ(taiko.replay_name, "taiko.osr");
    EXPECT_EQ(taiko.title, "taiko.osr");
    EXPECT_EQ(taiko.detail, "Ignored because the replay is not osu!mania.");
    EXPECT_EQ(taiko.status, "ignored");
    auto unknown = drop("unknown.osr", testing::mania_replay(testing::mania_replay_md5, 78));
    EXPECT_EQ(unknown.replay_name, "unknown.osr");
    EXPECT_EQ(unknown.title, "unknown.osr");
    EXPECT_EQ(unknown.detail, "Beatmap not found in local Songs folder; replay skipped.");
    EXPECT_EQ(unknown.status, "skipped");
    EXPECT_TRUE(app.sink().logs().empty());

    // The snapshot carries the latest event with its keys in their order
    // (the snapshot may follow the event by a moment).
    const auto last_state = [&] {
        auto events = app.sink().events();
        auto found = std::find_if(events.rbegin(), events.rend(), [](const auto& e) { return e.name == "app:state"; });
        return found == events.rend() ? std::string() : found->payload;
    };
    const std::string want_event = R"("lastAutoRendererEvent":{"replayName":"unknown.osr","title":"unknown.osr",)"
                                   R"("detail":"Beatmap not found in local Songs folder; replay skipped.",)"
                                   R"("status":"skipped"})";
    EXPECT_TRUE(testing::wait_until([&] { return last_state().find(want_event) != std::string::npos; }, 5s))
        << last_state();

    // Stop ends the loop; a later replay stays untouched.
    app.sink().clear();
    EXPECT_EQ(call("stop_watcher"), CommandReply(std::string("null")));
    EXPECT_EQ(testing::watcher_status(app.app()), state::WatcherStatus::stopped);
    EXPECT_EQ(app.sink().logs(), std::vector<std::string>{"Auto renderer watcher stopped"});
    EXPECT_TRUE(testing::wait_until([] { return running_scan_loops() == 0; }, 5s));
    osu.add_replay("late.osr", testing::mania_replay(md5, 79));
    std::this_thread::sleep_for(2500ms);

    const auto entries_now = history();
    ASSERT_EQ(entries_now.size(), 5u);
    const std::pair<const char*, const char*> want_history[] = {
        {"auto-replay", "skipped"}, {"auto-replay", "ignored"}, {"auto-replay", "ignored"},
        {"render", "started"},      {"render", "started"},
    };
    for (std::size_t i = 0; i < entries_now.size(); ++i) {
        EXPECT_EQ(entries_now[i].kind, want_history[i].first) << i;
        EXPECT_EQ(entries_now[i].status, want_history[i].second) << i;
    }
    // old.osr was there before the start and late.osr came after the stop.
    EXPECT_EQ(service.requests_to("POST", "/client/score").size(), 2u);
    EXPECT_EQ(service.requests_to("POST", "/client/local-replay").size(), 1u);
}

}  // namespace
}  // namespace ravo::watcher
