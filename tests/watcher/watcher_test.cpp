// The replay watcher's life: start and stop, the seen replays, new replays
// through inotify and the 2-second scan, a vanished folder, and starting and
// stopping in a loop while idle and while busy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "state/history.h"
#include "support/files.h"
#include "test_app.h"
#include "watcher/change_watcher.h"
#include "watcher/watcher.h"
#include "watcher_fixtures.h"
#include "test_support/env.h"

namespace ravo::watcher {
namespace {

using namespace std::chrono_literals;
using state::WatcherStatus;
using testing::OsuInstall;

constexpr StabilityWait quick_wait{20ms, 12};

class Watcher : public ::testing::Test {
protected:
    Watcher() {
        test::set_env("LOCALAPPDATA", std::nullopt);
        app.configure([&](state::AppConfig& c) { c.auto_renderer.osu_stable_path_override = osu.root.string(); });
    }
    ~Watcher() override {
        stop_replay_watcher(app.app());
        // The loops hold the app handle; the runtime goes only once they are gone.
        EXPECT_TRUE(testing::wait_until([] { return running_scan_loops() == 0; }));
    }

    Result<void> start(StabilityWait wait = quick_wait) { return app.run(start_replay_watcher(app.app(), wait)); }
    WatcherStatus status() const { return testing::watcher_status(app.app()); }
    std::size_t history_size() const {
        auto entries = state::read_history(app.paths());
        return entries ? entries->size() : 0;
    }
    std::string started_line(std::size_t ignored) const {
        auto root = std::filesystem::canonical(osu.root);
        return "Auto renderer watcher started for osu!stable at " + files::path_text(root) + " (ignoring " +
               std::to_string(ignored) + " existing replays)";
    }

    test::TestApp app;
    OsuInstall osu{app.root() / "osu"};
};

TEST_F(Watcher, StartTakesExistingReplaysAsSeen) {
    for (int i = 0; i < 250; ++i)
        osu.add_replay("old" + std::to_string(i) + ".osr", testing::fixture_replay("replay.osr"));
    ASSERT_TRUE(start());
    EXPECT_EQ(status(), WatcherStatus::running);
    EXPECT_EQ(app.sink().logs(), std::vector<std::string>{started_line(250)});
    // The first scan is due at once and the next after 2 s; neither touches them.
    std::this_thread::sleep_for(2300ms);
    EXPECT_FALSE(testing::last_event(app.app()));
    EXPECT_EQ(history_size(), 0u);

    // A second start while running changes nothing and logs nothing.
    app.sink().clear();
    ASSERT_TRUE(start());
    EXPECT_TRUE(app.sink().events().empty());
    EXPECT_EQ(running_scan_loops(), 1);
}

TEST_F(Watcher, NewReplaysAreProcessedOnce) {
    ASSERT_TRUE(start());
    auto path = osu.add_replay("NEW.OSR", testing::fixture_replay("replay.osr"));
    ASSERT_TRUE(testing::wait_until([&] { return testing::last_event(app.app()).has_value(); }));
    EXPECT_EQ(testing::last_event(app.app())->replay_name, "NEW.OSR");
    // Many more announcements of the same replay: touched, rewritten as is,
    // and the next timer scans.
    for (int i = 0; i < 5; ++i) {
        std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now());
        std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(2300ms);
    EXPECT_EQ(history_size(), 1u);

    // A file that is not a replay, a folder named like one and a replay in a
    // subfolder are not looked at.
    testing::write_file_text(osu.replay_dir() / "abc.osr.tmp", testing::fixture_replay("replay.osr"));
    std::filesystem::create_directories(osu.replay_dir() / "x.osr");
    std::filesystem::create_directories(osu.replay_dir() / "sub");
    testing::write_file_text(osu.replay_dir() / "sub" / "deep.osr", testing::fixture_replay("replay.osr"));
    std::this_thread::sleep_for(2300ms);
    EXPECT_EQ(history_size(), 1u);
}

TEST_F(Watcher, StopEndsTheLoopAndAlwaysLogs) {
    ASSERT_TRUE(start());
    app.sink().clear();
    stop_replay_watcher(app.app());
    EXPECT_EQ(status(), WatcherStatus::stopped);
    EXPECT_EQ(app.sink().logs(), std::vector<std::string>{"Auto renderer watcher stopped"});
    EXPECT_EQ(app.sink().names().back(), "app:state");
    EXPECT_TRUE(testing::wait_until([] { return running_scan_loops() == 0; }, 2s));
    // Nothing is watched any more: a new replay stays unprocessed.
    osu.add_replay("late.osr", testing::fixture_replay("replay.osr"));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(testing::last_event(app.app()));

    app.sink().clear();
    stop_replay_watcher(app.app());
    EXPECT_EQ(app.sink().logs(), std::vector<std::string>{"Auto renderer watcher stopped"});
    EXPECT_EQ(app.app().state().with_runtime([](state::RuntimeData& r) { return r.watcher_stop.has_value(); }),
              false);

    // A start after the stop builds a new loop, which takes late.osr as seen.
    app.sink().clear();
    ASSERT_TRUE(start());
    EXPECT_EQ(app.sink().logs(), std::vector<std::string>{started_line(1)});
}

TEST_F(Watcher, StartWithoutInstallationIsAnError) {
    app.configure([&](state::AppConfig& c) { c.auto_renderer.osu_stable_path_override = ""; });
    auto started = start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().display(),
              "configuration error: could not detect osu!stable. Set an osu!stable path override in Settings");
    EXPECT_EQ(status(), WatcherStatus::error);
    EXPECT_TRUE(app.sink().logs().empty());
    EXPECT_EQ(running_scan_loops(), 0);

    // The tray's start drops the error the same way.
    app.run(tray_start_watcher_task(app.app()));
    EXPECT_EQ(status(), WatcherStatus::error);
    EXPECT_TRUE(app.sink().logs().empty());
}

TEST_F(Watcher, FailedStartCanBeRetried) {
    // A cache file that is not UTF-8 cannot be loaded: the start fails after
    // "starting" and must not leave a status that refuses every later start.
    std::filesystem::create_directories(app.paths().beatmap_cache_file.parent_path());
    testing::write_file_text(app.paths().beatmap_cache_file, "\xff\xfe");
    auto started = start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, ErrorKind::io);
    EXPECT_EQ(status(), WatcherStatus::error);
    EXPECT_TRUE(app.sink().logs().empty());

    std::filesystem::remove(app.paths().beatmap_cache_file);
    ASSERT_TRUE(start());
    EXPECT_EQ(status(), WatcherStatus::running);
}

TEST_F(Watcher, VanishedReplayFolderEndsTheLoopWithError) {
#ifdef _WIN32
    GTEST_SKIP() << "under Wine neither the change watcher nor the scan notices a folder removed while watched";
#endif
    ASSERT_TRUE(start());
    app.sink().clear();
    std::filesystem::remove_all(osu.replay_dir());
    ASSERT_TRUE(testing::wait_until([&] { return status() == WatcherStatus::error; }, 5s));
    EXPECT_EQ(app.sink().logs(),
              std::vector<std::string>{"Failed to scan replay directory: I/O error: " + test::os_error_text(ENOENT, 2)});
    EXPECT_TRUE(testing::wait_until([] { return running_scan_loops() == 0; }, 2s));

    // The status allows a new start once the folder is back.
    std::filesystem::create_directories(osu.replay_dir());
    ASSERT_TRUE(start());
    EXPECT_EQ(status(), WatcherStatus::running);
}

// Forwards to the test's sink; the first snapshot that shows "starting"
// stops the watcher from inside the emit, which comes between the start's
// two lock sections: exactly where a stop from the UI can land.
class StopWhileStarting final : public EventSink {
public:
    explicit StopWhileStarting(test::RecordingSink& inner) : inner_(inner) {}
    void emit(std::string_view event, std::string payload_json) override {
        inner_.emit(event, std::move(payload_json));
        if (event != "app:state" || fired_ || handle == nullptr) return;
        if (testing::watcher_status(*handle) != WatcherStatus::starting) return;
        fired_ = true;
        stop_replay_watcher(*handle);
    }
    const state::AppHandle* handle = nullptr;

private:
    test::RecordingSink& inner_;
    bool fired_ = false;
};

TEST_F(Watcher, StopDuringAStartPrevails) {
    auto sink = std::make_shared<StopWhileStarting>(app.sink());
    const state::AppHandle stopping(app.app().state_ptr(), sink);
    sink->handle = &stopping;
    auto started = app.run(start_replay_watcher(stopping, quick_wait));
    ASSERT_TRUE(started) << started.error().display();
    // The start found everything, but stores no stop signal, leaves the
    // status alone and runs no loop.
    EXPECT_EQ(status(), WatcherStatus::stopped);
    EXPECT_EQ(app.sink().logs(), std::vector<std::string>{"Auto renderer watcher stopped"});
    EXPECT_FALSE(app.app().state().with_runtime([](state::RuntimeData& r) { return r.watcher_stop.has_value(); }));
    EXPECT_EQ(running_scan_loops(), 0);
    osu.add_replay("after.osr", testing::fixture_replay("replay.osr"));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(testing::last_event(app.app()));

    // The next start is a normal one.
    ASSERT_TRUE(start());
    EXPECT_EQ(status(), WatcherStatus::running);
}

TEST_F(Watcher, StartAndStopInALoopWhileIdle) {
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(start());
        stop_replay_watcher(app.app());
    }
    EXPECT_TRUE(testing::wait_until([] { return running_scan_loops() == 0; }, 5s));
    EXPECT_EQ(status(), WatcherStatus::stopped);
}

TEST_F(Watcher, StartAndStopInALoopWhileBusy) {
    // Each round, a replay that appears after the start and keeps growing
    // holds the loop in its stability wait when the stop comes.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(start({50ms, 12}));
        auto path = osu.replay_dir() / ("growing" + std::to_string(i) + ".osr");
        std::atomic<bool> writing{true};
        std::thread writer([&] {
            while (writing) {
                {
                    std::ofstream out(path, std::ios::binary | std::ios::app);
                    out.put('\0');
                }
                std::this_thread::sleep_for(3ms);
            }
        });
        std::this_thread::sleep_for(150ms);
        stop_replay_watcher(app.app());
        EXPECT_EQ(status(), WatcherStatus::stopped);
        writing = false;
        writer.join();
    }
    // A stopped loop finishes its current replay (at most one stability
    // wait) and ends.
    EXPECT_TRUE(testing::wait_until([] { return running_scan_loops() == 0; }, 10s));
    EXPECT_EQ(status(), WatcherStatus::stopped);
}

TEST_F(Watcher, ChangeNotificationsArriveBeforeTheNextScan) {
    ASSERT_TRUE(start());
    std::this_thread::sleep_for(300ms);  // past the first scan; the next is 2 s after the start
    auto added = std::chrono::steady_clock::now();
    osu.add_replay("quick.osr", testing::fixture_replay("replay.osr"));
    ASSERT_TRUE(testing::wait_until([&] { return testing::last_event(app.app()).has_value(); }, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - added, 1200ms);
}

TEST(ChangeWatcher, QueuesReplayPathsOnly) {
    test::TempDir dir;
    auto queue = std::make_shared<ChangeQueue>();
    auto watcher = create_replay_watcher(dir.path(), queue);
    ASSERT_TRUE(watcher) << watcher.error().display();
    testing::write_file_text(dir.path() / "notes.txt", "x");
    std::filesystem::create_directories(dir.path() / "folder.osr");
    testing::write_file_text(dir.path() / "a.OSR", "x");
    std::optional<std::filesystem::path> first;
    ASSERT_TRUE(testing::wait_until([&] { return (first = queue->try_pop()).has_value(); }, 5s));
    EXPECT_EQ(*first, dir.path() / "a.OSR");
    // Creation and writes may announce it more than once, but nothing else.
    std::this_thread::sleep_for(100ms);
    while (auto more = queue->try_pop()) EXPECT_EQ(*more, dir.path() / "a.OSR");

    // A closed queue takes nothing more.
    queue->close();
    testing::write_file_text(dir.path() / "b.osr", "x");
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(queue->try_pop());
}

TEST(ChangeWatcher, CreateAndDestroyInALoop) {
    test::TempDir dir;
    for (int i = 0; i < 50; ++i) {
        auto queue = std::make_shared<ChangeQueue>();
        auto watcher = create_replay_watcher(dir.path(), queue);
        ASSERT_TRUE(watcher) << watcher.error().display();
        // Busy: events pending while the watcher goes away.
        if (i % 2 == 1) testing::write_file_text(dir.path() / ("r" + std::to_string(i) + ".osr"), "x");
    }
    auto missing = create_replay_watcher(dir.path() / "gone", std::make_shared<ChangeQueue>());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(),
              "process error: failed to watch replay directory: " + test::os_error_text(ENOENT, 2));
}

}  // namespace
}  // namespace ravo::watcher
