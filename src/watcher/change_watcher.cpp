/*
 * Links the platform directory watcher to the scan loop: the watcher's callback filters each
 * notification down to replay files and pushes them onto a shared ChangeQueue, whose optional
 * notify hook wakes the loop. The queue's mutex guards its deque, the hook and the closed flag, so
 * pushes from the watcher thread and pops from the loop never race.
 */
#include "watcher/change_watcher.h"

#include "platform/dir_watcher.h"
#include "watcher/replay_files.h"

namespace ravo::watcher {

void ChangeQueue::push(std::filesystem::path path) {
    std::lock_guard lock(mutex_);
    // Once closed, pushes are dropped, so nothing refills a queue the loop has stopped draining.
    if (closed_) return;
    paths_.push_back(std::move(path));
    if (notify_) notify_();
}

std::optional<std::filesystem::path> ChangeQueue::try_pop() {
    std::lock_guard lock(mutex_);
    if (paths_.empty()) return std::nullopt;
    std::filesystem::path path = std::move(paths_.front());
    paths_.pop_front();
    return path;
}

void ChangeQueue::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    paths_.clear();
    // Clearing the hook destroys whatever it captured and stops any later wake-up.
    notify_ = nullptr;
}

void ChangeQueue::set_notify(std::function<void()> notify) {
    std::lock_guard lock(mutex_);
    notify_ = std::move(notify);
}

void on_replay_fs_event(ChangeQueue& queue, const FsNotification& notification) {
    if (!notification) return;
    for (const auto& path : notification->paths)
        if (is_replay_file(path)) queue.push(path);
}

struct ReplayChangeWatcher::Impl {
    std::unique_ptr<platform::DirWatcher> watcher;
};

ReplayChangeWatcher::ReplayChangeWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ReplayChangeWatcher::~ReplayChangeWatcher() = default;

Result<std::unique_ptr<ReplayChangeWatcher>> create_replay_watcher(const std::filesystem::path& replay_dir,
                                                                   std::shared_ptr<ChangeQueue> queue) {
    // The lambda holds the shared queue, so the queue lives as long as the watcher's thread can
    // call it; an error change is passed on as an unexpected value, which on_replay_fs_event then
    // drops.
    auto watcher = platform::make_dir_watcher([queue = std::move(queue)](const platform::DirChange& change) {
        if (change) on_replay_fs_event(*queue, FsEvent{*change});
        else on_replay_fs_event(*queue, std::unexpected(change.error()));
    });
    if (!watcher) return fail(ErrorKind::process, "failed to create replay watcher: " + watcher.error().message);
    // Either failure returns before the watcher is wrapped, so the half-built watcher is destroyed
    // here.
    if (auto watching = (*watcher)->watch(replay_dir); !watching)
        return fail(ErrorKind::process, "failed to watch replay directory: " + watching.error().message);
    return std::make_unique<ReplayChangeWatcher>(std::make_unique<ReplayChangeWatcher::Impl>(std::move(*watcher)));
}

}  // namespace ravo::watcher
