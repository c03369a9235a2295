// Two instances of the client on one profile, each changing a state file
// through load-change-save at the same moment: neither may lose the other's
// changes. The second instance is a program of its own (state_writer).
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "state/history.h"
#include "state/settings.h"
#include "support/files.h"
#include "test_support/build_paths.h"
#include "test_support/temp_dir.h"

namespace ravo::state {
namespace {

// Runs one state_writer per tag, all released together, and waits for them.
void race(const test::TempDir& dir, const char* what, const std::vector<int>& tags, int count) {
    std::vector<std::unique_ptr<test::ChildProcess>> writers;
    for (int tag : tags) {
        writers.push_back(std::make_unique<test::ChildProcess>(
            test::state_writer_program(),
            std::vector<std::string>{files::path_text(dir.path() / "roaming"), files::path_text(dir.path() / "local"),
                                     what, std::to_string(tag), std::to_string(count)},
            std::vector<std::string>{"PATH=/usr/bin:/bin"}));
        ASSERT_TRUE(writers.back()->started());
    }
    for (auto& w : writers) w->write("go\n");
    for (auto& w : writers) {
        std::string out, err;
        // Until both streams end (the writer exits), or a minute of silence.
        while (w->read_some(out, err, std::chrono::seconds(60))) {
        }
        EXPECT_EQ(w->wait(), 0) << err;
    }
}

class Instances : public ::testing::Test {
protected:
    test::TempDir dir;
    AppPaths paths = app_paths_below(dir.path() / "roaming", dir.path() / "local");
};

TEST_F(Instances, SettingsUpdatesOfTwoInstancesAllLand) {
    ASSERT_TRUE(load_config(paths));
    constexpr int count = 150;
    race(dir, "settings", {1, 2}, count);
    auto config = load_config(paths);
    ASSERT_TRUE(config) << config.error().display();
    std::set<double> values;
    for (const Filter& f : config->filters) values.insert(std::get<double>(f.value));
    // Every value is one writer's own, so a lost update shows as a missing one.
    EXPECT_EQ(config->filters.size(), 2u * count);
    EXPECT_EQ(values.size(), 2u * count);
}

TEST_F(Instances, HistoryPushesOfTwoInstancesAllLand) {
    ASSERT_TRUE(load_config(paths));
    constexpr int count = 40;  // both together stay below the 100 entries kept
    race(dir, "history", {1, 2}, count);
    auto history = read_history(paths);
    ASSERT_TRUE(history) << history.error().display();
    std::set<std::string> titles;
    for (const HistoryEntry& e : *history) titles.insert(e.title);
    EXPECT_EQ(titles.size(), 2u * count);
}

}  // namespace
}  // namespace ravo::state
