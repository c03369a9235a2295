// The directory change watcher (ReadDirectoryChangesW on its own thread)
// under Wine: new, changed and renamed files, a folder that cannot be
// watched, and stopping while idle and while changes arrive.
#include "platform/dir_watcher.h"

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "scratch.h"

namespace ravo::platform {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

// What the handler saw, from the watcher's thread.
struct Seen {
    // Guards everything below, because the handler runs on the watcher's thread while the test
    // thread reads and clears the same fields.
    std::mutex mutex;
    std::condition_variable changed;
    // A multiset keeps repeats, so one path reported by several changes stays in as many times.
    std::multiset<fs::path> paths;
    int errors = 0;

    DirChangeHandler handler() {
        return [this](const DirChange& change) {
            std::lock_guard lock(mutex);
            // A change holding a value adds all the paths of that batch; a change without one only
            // raises the error count.
            if (change) paths.insert(change->begin(), change->end());
            else ++errors;
            changed.notify_all();
        };
    }
    // True as soon as the path is among those seen since the last clear(); false if
    // test::wait_until gives up first.
    bool wait_for(const fs::path& path) {
        return test::wait_until(mutex, changed, [&] { return paths.contains(path); });
    }
    void clear() {
        std::lock_guard lock(mutex);
        paths.clear();
    }
};

// Builds and starts a watcher on dir, turning either failed step into a test failure and a null
// pointer, so callers need only ASSERT_TRUE on the result.
std::unique_ptr<DirWatcher> watching(const fs::path& dir, Seen& seen) {
    auto watcher = make_dir_watcher(seen.handler());
    if (!watcher) {
        ADD_FAILURE() << watcher.error().display();
        return nullptr;
    }
    if (auto watched = (*watcher)->watch(dir); !watched) {
        ADD_FAILURE() << watched.error().display();
        return nullptr;
    }
    return std::move(*watcher);
}

TEST(WindowsDirWatcher, SeesNewChangedAndRenamedFiles) {
    ScratchDir scratch;
    std::ofstream(scratch / "existing.osr") << "old";
    Seen seen;
    auto watcher = watching(scratch.path(), seen);
    ASSERT_TRUE(watcher);

    std::ofstream(scratch / L"new \u65e5\u672c.osr", std::ios::binary) << "replay";
    EXPECT_TRUE(seen.wait_for(scratch / L"new \u65e5\u672c.osr"));

    std::ofstream(scratch / "existing.osr", std::ios::app) << "more";
    EXPECT_TRUE(seen.wait_for(scratch / "existing.osr"));

    // A rename names both sides.
    seen.clear();
    // Since the paths were cleared, the old name can only come back through the rename itself, not
    // from the earlier append.
    fs::rename(scratch / "existing.osr", scratch / "renamed.osr");
    EXPECT_TRUE(seen.wait_for(scratch / "renamed.osr"));
    EXPECT_TRUE(seen.wait_for(scratch / "existing.osr"));

    // Subfolders are not watched: only the subfolder's own entry changes.
    fs::create_directory(scratch / "sub");
    // Creating the folder counts as a change of an entry of the watched folder, so the folder's
    // own path is reported.
    EXPECT_TRUE(seen.wait_for(scratch / "sub"));
    std::ofstream(scratch / "sub" / "deep.osr") << "x";
    std::ofstream(scratch / "marker.osr") << "x";
    // The marker is written after deep.osr, so by the time it is seen a report of deep.osr has had
    // its chance to arrive first.
    EXPECT_TRUE(seen.wait_for(scratch / "marker.osr"));
    // Locked because the watcher may still be calling the handler on its thread.
    std::lock_guard lock(seen.mutex);
    EXPECT_FALSE(seen.paths.contains(scratch / "sub" / "deep.osr"));
    EXPECT_EQ(seen.errors, 0);
}

TEST(WindowsDirWatcher, RefusesAFolderThatIsNotThere) {
    ScratchDir scratch;
    Seen seen;
    auto watcher = make_dir_watcher(seen.handler());
    ASSERT_TRUE(watcher);
    const auto watched = (*watcher)->watch(scratch / "missing");
    ASSERT_FALSE(watched);
    EXPECT_EQ(watched.error().kind, ErrorKind::io);
    // A missing folder may come back as error 2 or 3, file not found or path not found, so either
    // ending is accepted.
    EXPECT_TRUE(watched.error().message.ends_with("(os error 2)") ||
                watched.error().message.ends_with("(os error 3)"))
        << watched.error().message;
}

TEST(WindowsDirWatcher, StopsWhileIdleAndWhileBusy) {
    ScratchDir scratch;
    // Twenty rounds: even rounds stop the watcher idle, odd rounds stop it while a writer thread
    // creates up to fifty files.
    for (int round = 0; round < 20; ++round) {
        Seen seen;
        auto watcher = watching(scratch.path(), seen);
        ASSERT_TRUE(watcher);
        if (round % 2 == 1) {
            // Changes still arriving when the watcher goes.
            std::thread writer([&] {
                for (int i = 0; i < 50; ++i) std::ofstream(scratch / ("f" + std::to_string(i))) << i;
            });
            // Gives the writer a head start, so changes are in flight when reset() destroys the
            // watcher.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            watcher.reset();
            // The writer is joined only after the watcher is gone, so the destruction overlaps the
            // writes.
            writer.join();
        }
    }
    SUCCEED();  // no hang, no crash
}

}  // namespace
}  // namespace ravo::platform
