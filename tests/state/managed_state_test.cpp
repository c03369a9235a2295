/*
 * Tests how the managed application state is laid out on disk and how it guards its shared data.
 * Creation makes the per-user folders and stops at the first one it cannot make. Swapping the
 * worker stop signal hands back the old signal without firing it. A runtime closure that throws
 * leaves the state unusable, and the next access ends the process. The benchmark eligibility rule
 * is tested here as well.
 */
#include "state/managed_state.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/known_folders.h"
#include "state/benchmark.h"
#include "test_support/profile.h"
#include "test_support/env.h"

namespace ravo::state {
namespace {

TEST(ManagedState, FreshProfileCreatesFiveFoldersAndNoFile) {
    test::TempDir dir;
#ifdef _WIN32
    // The known folders do not follow the variables: the Wine prefix's own.
    const auto roaming = platform::roaming_app_data().value();
    const auto local = platform::local_app_data().value();
#else
    // Off Windows, the XDG variables send both folder roots into the temporary directory, so
    // creation never touches the real profile.
    const auto roaming = dir.path() / "cfg";
    const auto local = dir.path() / "data";
    test::set_env_path("XDG_CONFIG_HOME", roaming);
    test::set_env_path("XDG_DATA_HOME", local);
#endif
    auto state = ManagedState::create();
    // The variables are cleared before any assertion, so a failing check cannot leave them set for
    // later tests.
    test::set_env("XDG_CONFIG_HOME", std::nullopt);
    test::set_env("XDG_DATA_HOME", std::nullopt);
    ASSERT_TRUE(state) << state.error().display();
    const auto& paths = (*state)->paths();
    EXPECT_EQ(paths.config_dir, roaming / "Ravo" / "Ravo Desktop Client" / "config");
    EXPECT_EQ(paths.data_dir, local / "Ravo" / "Ravo Desktop Client" / "data");
    for (const auto* d : {&paths.config_dir, &paths.data_dir, &paths.bin_dir, &paths.logs_dir, &paths.secrets_dir})
        EXPECT_TRUE(std::filesystem::is_directory(*d)) << *d;
    // Creating the state only makes folders; neither the config file nor the history file exists
    // yet.
    EXPECT_FALSE(std::filesystem::exists(paths.config_file));
    EXPECT_FALSE(std::filesystem::exists(paths.history_file));
}

TEST(ManagedState, FileInPlaceOfDataFolderFailsAfterConfigFolder) {
    test::TempDir dir;
    auto paths = app_paths_below(dir.path() / "roaming", dir.path() / "local");
    std::filesystem::create_directories(paths.data_dir.parent_path());
    // A plain file sits where the data folder belongs. The checks below show that the config
    // folder, made before it, stays in place. They also show that the secrets folder, which comes
    // later, is never created.
    std::ofstream(paths.data_dir) << "x";
    auto state = ManagedState::create_with(paths);
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().kind, ErrorKind::io);
    EXPECT_TRUE(std::filesystem::is_directory(paths.config_dir));
    EXPECT_FALSE(std::filesystem::exists(paths.secrets_dir));
}

TEST(ManagedState, ReplaceWorkerStopReturnsPreviousAndEmitsNothing) {
    test::Profile p;
    auto [first, first_rx] = StopSignal::make();
    // Nothing was held before, so the first swap returns an empty result.
    EXPECT_FALSE(replace_worker_stop(p.app, std::move(first)));
    auto [second, second_rx] = StopSignal::make();
    auto previous = replace_worker_stop(p.app, std::move(second));
    ASSERT_TRUE(previous);
    EXPECT_FALSE(first_rx.stopped());
    // The returned signal is now the only way to stop the first worker, because the swap itself
    // neither fires it nor sends an event to the sink.
    previous->fire();
    EXPECT_TRUE(first_rx.stopped());
    EXPECT_FALSE(second_rx.stopped());
    EXPECT_TRUE(p.sink->events().empty());
}

TEST(ManagedStateDeathTest, PoisonedLockEndsTheProcess) {
    EXPECT_EXIT(
        {
            test::Profile p;
            try {
                // The closure throws while it runs on the runtime data and the exception is
                // swallowed. The next with_runtime call must then exit with code 101 and that
                // message, which EXPECT_EXIT observes in a child process.
                p.managed->with_runtime([](RuntimeData&) -> int { throw std::runtime_error("boom"); });
            } catch (...) {
            }
            p.managed->with_runtime([](RuntimeData&) { return 0; });
        },
        ::testing::ExitedWithCode(101), "runtime state poisoned");
}

TEST(Benchmark, EligibilityRule) {
    // Each measured value starts equal to its limit, and the check passes, so the bounds are
    // inclusive.
    BenchmarkResult r{60000, 25, 5, 0, 0, "", 60000, 25, 5, "GPU"};
    EXPECT_TRUE(is_benchmark_eligible(r));  // equal values pass
    r.upload_mbps = 0;
    EXPECT_FALSE(is_benchmark_eligible(r));
    // With the minimum lowered to 0, the same upload of 0 passes, so upload is compared as "at
    // least the minimum".
    r.min_upload_mbps = 0;
    EXPECT_TRUE(is_benchmark_eligible(r));
    // One millisecond over the render limit fails, so render time is an upper bound.
    r.render_time_ms = 60001;
    EXPECT_FALSE(is_benchmark_eligible(r));
    r.render_time_ms = 1;
    // A NaN download speed is refused even though every other value passes.
    r.download_mbps = std::nan("");
    EXPECT_FALSE(is_benchmark_eligible(r));
}

}  // namespace
}  // namespace ravo::state
