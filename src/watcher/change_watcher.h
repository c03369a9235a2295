#pragma once

// The file-system change watcher on the replay folder and the queue through
// which it hands replay paths to the scan loop.

#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/result.h"

namespace ravo::watcher {

// Replay paths waiting for the scan loop: unbounded, first in first out,
// pushed from any thread, taken by the scan loop alone. The same path may be
// queued many times; the loop's seen-set sorts that out.
class ChangeQueue {
public:
    // Any thread. Silently dropped once the loop has closed the queue.
    void push(std::filesystem::path path);
    // The scan loop only.
    std::optional<std::filesystem::path> try_pop();
    // The scan loop, when it ends: forgets what is queued, refuses pushes.
    void close();
    // Called on the pushing thread after every accepted push, under the
    // queue's lock: it must only hand the wake-up over (post), never block.
    void set_notify(std::function<void()> notify);

private:
    std::mutex mutex_;
    std::deque<std::filesystem::path> paths_;
    std::function<void()> notify_;
    bool closed_ = false;
};

// One notification of the change watcher: the paths it names, or the
// watcher's error text (such as a lost-events overflow).
struct FsEvent {
    std::vector<std::filesystem::path> paths;
};
using FsNotification = std::expected<FsEvent, std::string>;

// The change watcher's callback, on the watcher's own thread: queues every
// named path that is a replay file; errors are dropped. Nothing else.
void on_replay_fs_event(ChangeQueue& queue, const FsNotification& notification);

// The operating system's watch on one folder (platform::DirWatcher), not
// recursive, read by a thread of its own that only calls on_replay_fs_event.
// The destructor wakes that thread, joins it and closes the watch; it never
// waits on the file system.
class ReplayChangeWatcher {
public:
    ~ReplayChangeWatcher();
    ReplayChangeWatcher(const ReplayChangeWatcher&) = delete;
    ReplayChangeWatcher& operator=(const ReplayChangeWatcher&) = delete;

    struct Impl;
    explicit ReplayChangeWatcher(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

// `process` errors: "failed to create replay watcher: <os text>",
// "failed to watch replay directory: <os text>".
Result<std::unique_ptr<ReplayChangeWatcher>> create_replay_watcher(const std::filesystem::path& replay_dir,
                                                                   std::shared_ptr<ChangeQueue> queue);

}  // namespace ravo::watcher
