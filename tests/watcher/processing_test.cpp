// One replay through the processing: outcomes as events, history entries
// and log lines, on real fixture replays and beatmaps in a temporary
// osu!stable folder; the stability wait; the seen-set.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "state/history.h"
#include "state/secrets.h"
#include "support/files.h"
#include "test_app.h"
#include "watcher/processing.h"
#include "watcher/replay_files.h"
#include "watcher_fixtures.h"

namespace ravo::watcher {
namespace {

using namespace std::chrono_literals;
using testing::OsuInstall;

// Short enough for tests, long enough that a rename-in file settles at once.
constexpr StabilityWait quick_wait{20ms, 12};

// Fixture with a temporary osu!stable folder set as the override, its detected paths, and a
// beatmap cache and processed set that persist across process calls, as they would across watcher
// passes.
class Processing : public ::testing::Test {
protected:
    Processing() {
        app.configure([&](state::AppConfig& c) { c.auto_renderer.osu_stable_path_override = osu.root.string(); });
        auto detected = osu_stable::detect_osu_stable_paths(osu.root.string());
        EXPECT_TRUE(detected) << detected.error().display();
        // If detection fails the paths stay default-constructed and the EXPECT above reports why.
        if (detected) paths = *detected;
    }

    void process(const std::filesystem::path& path, StabilityWait wait = quick_wait) {
        // The result of app.run is discarded; tests judge each call only by the event, history,
        // log lines and processed set it leaves.
        app.run(process_replay_file(app.app(), paths, cache, processed, path, wait));
    }

    // Entries come newest first, so entries[0] is the outcome just written; an unreadable history
    // fails the test and reads as empty.
    std::vector<state::HistoryEntry> history() const {
        auto entries = state::read_history(app.paths());
        EXPECT_TRUE(entries);
        return entries ? *entries : std::vector<state::HistoryEntry>{};
    }

    test::TestApp app;
    OsuInstall osu{app.root() / "osu!"};
    osu_stable::OsuStablePaths paths;
    osu_stable::BeatmapCache cache;
    ProcessedSet processed;
};

TEST_F(Processing, Outcomes) {
    const std::string md5(testing::seven_key_beatmap.md5);
    ASSERT_EQ(osu.add_beatmap(testing::seven_key_beatmap.file, "113273 HTT - Gohan wa Okazu"), md5);
    const std::string title(testing::seven_key_beatmap.title);
    const std::string summary(testing::seven_key_beatmap.summary);

    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::uint8_t> key_counts;
        state::AutoRendererEvent want;
        const char* kind;
        bool logged;  // a "Replay processing failed" line
    };
    // A mania replay cut to its first 60 bytes ends mid-data, giving the unexpected-end failure
    // case.
    std::string truncated = testing::mania_replay(md5).substr(0, 60);
    const Case cases[] = {
        // Another mode: ignored under the file name, not a failure.
        {"std.osr", testing::fixture_replay("replay.osr"), {},
         {"std.osr", "std.osr", "Ignored because the replay is not osu!mania.", "ignored"}, "auto-replay", false},
        {"taiko.osr", testing::fixture_replay("taiko.osr"), {},
         {"taiko.osr", "taiko.osr", "Ignored because the replay is not osu!mania.", "ignored"}, "auto-replay", false},
        // The fixture's own beatmap is not installed.
        {"absent.osr", testing::mania_replay(), {},
         {"absent.osr", "absent.osr", "Beatmap not found in local Songs folder; replay skipped.", "skipped"},
         "auto-replay", false},
        // Found, but the key filter refuses 7K: the title is the beatmap's.
        {"filtered.osr", testing::mania_replay(md5), {4, 5},
         {"filtered.osr", title, summary + " | Ignored by current auto-render filters.", "ignored"}, "auto-replay",
         false},
        // Matches and nobody is signed in.
        {"waiting.osr", testing::mania_replay(md5), {7},
         {"waiting.osr", title, summary + " | Replay matched filters but Ravo is not logged in.", "waiting"},
         "auto-replay", false},
        // A malformed replay is a failure shown with its kind's prefix.
        {"cut.osr", truncated, {},
         {"cut.osr", "cut.osr", "process error: unexpected end of replay data", "failed"}, "auto-render", true},
    };
    for (const Case& c : cases) {
        // The key filter is rewritten before each case, and processing reads the current settings
        // for each replay.
        app.configure([&](state::AppConfig& config) { config.auto_renderer.key_counts = c.key_counts; });
        app.sink().clear();
        // Each case uses a new file name, so marks left in processed by earlier cases do not stop
        // it.
        auto path = osu.add_replay(c.name, c.bytes);
        process(path);
        auto event = testing::last_event(app.app());
        ASSERT_TRUE(event) << c.name;
        EXPECT_EQ(event->replay_name, c.want.replay_name) << c.name;
        EXPECT_EQ(event->title, c.want.title) << c.name;
        EXPECT_EQ(event->detail, c.want.detail) << c.name;
        EXPECT_EQ(event->status, c.want.status) << c.name;
        auto entries = history();
        ASSERT_FALSE(entries.empty()) << c.name;
        EXPECT_EQ(entries[0].kind, c.kind) << c.name;
        EXPECT_EQ(entries[0].title, c.want.title) << c.name;
        EXPECT_EQ(entries[0].detail, c.want.detail) << c.name;
        EXPECT_EQ(entries[0].status, c.want.status) << c.name;
        EXPECT_FALSE(entries[0].url) << c.name;
        std::vector<std::string> want_logs;
        // Only a failure writes a log line; ignored, skipped and waiting outcomes leave just the
        // event and history entry.
        if (c.logged)
            want_logs.push_back("Replay processing failed for " + files::path_text(path) + ": " + c.want.detail);
        EXPECT_EQ(app.sink().logs(), want_logs) << c.name;
        // Every outcome in this table, failure included, marks the path's lowercased key.
        EXPECT_TRUE(processed.contains(lowercase_path_key(path))) << c.name;

        // Marked: announcing it again does nothing at all.
        app.sink().clear();
        // The repeat call finds the mark and returns before producing any event or history entry.
        process(path);
        EXPECT_TRUE(app.sink().events().empty()) << c.name;
    }
    // Six cases give six entries, which shows the repeat calls added none.
    EXPECT_EQ(history().size(), std::size(cases));
    // A found beatmap is written to the cache file at once.
    EXPECT_NE(testing::read_file_text(app.paths().beatmap_cache_file).find(md5), std::string::npos);
}

TEST_F(Processing, PathsThatAreNotReplaysAreDroppedUnmarked) {
    auto gone = osu.replay_dir() / "gone.osr";
    process(gone);
    auto text = osu.replay_dir() / "notes.txt";
    // notes.txt holds real replay bytes, so only its extension keeps it out.
    testing::write_file_text(text, testing::fixture_replay("replay.osr"));
    process(text);
    EXPECT_TRUE(app.sink().events().empty());
    EXPECT_TRUE(processed.empty());

    // The same path once it exists is processed normally.
    osu.add_replay("gone.osr", testing::fixture_replay("replay.osr"));
    // Because the missing path was never marked, it is processed once it exists; replay.osr is not
    // mania, hence "ignored".
    process(gone);
    ASSERT_TRUE(testing::last_event(app.app()));
    EXPECT_EQ(testing::last_event(app.app())->status, "ignored");
}

TEST_F(Processing, NameThatIsNotTextIsShownAsReplay) {
#ifdef _WIN32
    GTEST_SKIP() << "Wine cannot create a file whose name is not valid UTF-16";
#endif
    // The file name's bytes are not valid text, so both the replay name and the title fall back to
    // "Replay".
    auto path = osu.add_replay(test::not_unicode_path("", ".osr"), testing::fixture_replay("replay.osr"));
    process(path);
    auto event = testing::last_event(app.app());
    ASSERT_TRUE(event);
    EXPECT_EQ(event->replay_name, "Replay");
    EXPECT_EQ(event->title, "Replay");
}

TEST_F(Processing, SizeLimitIsInclusive) {
    constexpr std::size_t limit = 8 * 1024 * 1024;
    std::string at_limit = testing::mania_replay();
    // Zero padding brings the file to exactly 8 * 1024 * 1024 = 8388608 bytes, which is still read
    // and looked up.
    at_limit.resize(limit, '\0');
    auto accepted = osu.add_replay("limit.osr", at_limit);
    process(accepted);
    ASSERT_TRUE(testing::last_event(app.app()));
    // Read and looked up: the beatmap is simply not installed.
    EXPECT_EQ(testing::last_event(app.app())->status, "skipped");

    // One byte more, 8388609, is refused before the beatmap lookup.
    at_limit.push_back('\0');
    auto refused = osu.add_replay("over.osr", at_limit);
    app.sink().clear();
    process(refused);
    auto event = testing::last_event(app.app());
    ASSERT_TRUE(event);
    EXPECT_EQ(event->detail, "process error: replay exceeds 8 MiB safety limit");
    EXPECT_EQ(event->status, "failed");
    EXPECT_EQ(app.sink().logs(), std::vector<std::string>{"Replay processing failed for " + files::path_text(refused) +
                                                          ": process error: replay exceeds 8 MiB safety limit"});
    // Failed replays are marked and never retried.
    EXPECT_TRUE(processed.contains(lowercase_path_key(refused)));
}

TEST_F(Processing, ReplayStillBeingWrittenIsOnlyLoggedAndRetried) {
    auto path = osu.replay_dir() / "growing.osr";
    testing::write_file_text(path, testing::fixture_replay("replay.osr"));
    std::atomic<bool> writing{true};
    // The writer keeps appending and flushing one byte every 2 ms until told to stop, so the file
    // size never settles while it runs.
    std::thread writer([&] {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        while (writing) {
            out.put('\0');
            out.flush();
            std::this_thread::sleep_for(2ms);
        }
    });
    // The writer appends every 2 ms; two checks 100 ms apart agree only if
    // it is starved for that long, which even a loaded machine does not do.
    process(path, {100ms, 6});
    writing = false;
    writer.join();

    EXPECT_EQ(app.sink().logs(), std::vector<std::string>{"Replay " + files::path_text(path) +
                                                          " is still being written; will retry on the next watcher pass"});
    EXPECT_FALSE(testing::last_event(app.app()));
    EXPECT_TRUE(history().empty());
    // Giving up on a file that is still growing is not an outcome: there is no event and no
    // history entry, and the path stays unmarked so a later pass can take it.
    EXPECT_FALSE(processed.contains(lowercase_path_key(path)));

    // Once the writer is done the next pass processes it.
    process(path, {10ms, 12});
    ASSERT_TRUE(testing::last_event(app.app()));
    EXPECT_EQ(testing::last_event(app.app())->status, "ignored");
    EXPECT_TRUE(processed.contains(lowercase_path_key(path)));
}

TEST_F(Processing, ReplayDeletedDuringTheWaitFailsAndIsMarked) {
    auto path = osu.add_replay("vanishing.osr", testing::fixture_replay("replay.osr"));
    // The removal after 50 ms falls inside the 300 ms wait, so the file is gone when it is read.
    std::thread remover([&] {
        std::this_thread::sleep_for(50ms);
        std::filesystem::remove(path);
    });
    process(path, {300ms, 12});
    remover.join();
    auto event = testing::last_event(app.app());
    ASSERT_TRUE(event);
    EXPECT_EQ(event->detail, "I/O error: " + test::os_error_text(ENOENT, 2));
    EXPECT_EQ(event->status, "failed");
    // Unlike a file still being written, a file that vanished is a final failure: an I/O error
    // event with the ENOENT text, and the path is marked.
    EXPECT_TRUE(processed.contains(lowercase_path_key(path)));
}

TEST_F(Processing, DefaultWaitAcceptsAFinishedReplayAfterOneSleep) {
    auto path = osu.add_replay("done.osr", testing::fixture_replay("replay.osr"));
    auto started = std::chrono::steady_clock::now();
    process(path, StabilityWait{});
    auto took = std::chrono::steady_clock::now() - started;
    // The bounds require at least one sleep of the default wait (440 ms or more) and reject a wait
    // that runs into several more checks (2 s or more).
    EXPECT_GE(took, 440ms);
    EXPECT_LT(took, 2000ms);
    ASSERT_TRUE(testing::last_event(app.app()));
}

TEST_F(Processing, UnreadableSettingsFailTheReplay) {
    // Invalid JSON in the settings file makes the settings read during processing fail.
    testing::write_file_text(app.paths().config_file, "{broken");
    auto path = osu.add_replay("a.osr", testing::fixture_replay("replay.osr"));
    process(path);
    ASSERT_TRUE(testing::last_event(app.app()));
    EXPECT_EQ(testing::last_event(app.app())->status, "failed");
    // rfind with start position 0 equals 0 only when the detail begins with "JSON error: ".
    EXPECT_EQ(testing::last_event(app.app())->detail.rfind("JSON error: ", 0), 0u)
        << testing::last_event(app.app())->detail;
}

}  // namespace
}  // namespace ravo::watcher
