#include "watcher/change_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

#include "watcher/replay_files.h"

namespace ravo::watcher {

void ChangeQueue::push(std::filesystem::path path) {
    std::lock_guard lock(mutex_);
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

namespace {

// Creation, writes, renames, removal and attribute changes; reads are left
// out, so the loop's own reading of a replay announces nothing.
constexpr std::uint32_t watch_mask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_DELETE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

struct ReplayChangeWatcher::Impl {
    int inotify_fd = -1;
    int wake_fd = -1;
    std::filesystem::path dir;
    std::shared_ptr<ChangeQueue> queue;
    std::thread thread;

    ~Impl() {
        if (thread.joinable()) {
            std::uint64_t one = 1;
            // An eventfd write cannot block short of 2^64 - 1 pending wakes.
            [[maybe_unused]] auto written = ::write(wake_fd, &one, sizeof one);
            thread.join();
        }
        if (inotify_fd >= 0) ::close(inotify_fd);
        if (wake_fd >= 0) ::close(wake_fd);
    }

    void run() {
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                on_replay_fs_event(*queue, std::unexpected(std::string(std::strerror(errno))));
                return;
            }
            if (fds[1].revents != 0) return;
            if (fds[0].revents == 0) continue;
            ssize_t n = ::read(inotify_fd, buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                on_replay_fs_event(*queue, std::unexpected(std::string(std::strerror(errno))));
                return;
            }
            deliver(buffer, static_cast<std::size_t>(n));
        }
    }

    void deliver(const char* buffer, std::size_t size) {
        FsEvent event;
        for (std::size_t offset = 0; offset + sizeof(inotify_event) <= size;) {
            inotify_event header;
            std::memcpy(&header, buffer + offset, sizeof header);
            const char* name = buffer + offset + sizeof(inotify_event);
            offset += sizeof(inotify_event) + header.len;
            if (offset > size) break;
            if (header.mask & IN_Q_OVERFLOW) {
                on_replay_fs_event(*queue, std::unexpected(std::string("inotify event queue overflowed")));
                continue;
            }
            if (header.len == 0) continue;
            event.paths.push_back(dir / std::string(name, ::strnlen(name, header.len)));
        }
        if (!event.paths.empty()) on_replay_fs_event(*queue, event);
    }
};

ReplayChangeWatcher::ReplayChangeWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ReplayChangeWatcher::~ReplayChangeWatcher() = default;

Result<std::unique_ptr<ReplayChangeWatcher>> create_replay_watcher(const std::filesystem::path& replay_dir,
                                                                   std::shared_ptr<ChangeQueue> queue) {
    auto impl = std::make_unique<ReplayChangeWatcher::Impl>();
    impl->dir = replay_dir;
    impl->queue = std::move(queue);
    impl->inotify_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (impl->inotify_fd < 0)
        return fail(ErrorKind::process, "failed to create replay watcher: " + io_error_text(errno));
    impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->wake_fd < 0)
        return fail(ErrorKind::process, "failed to create replay watcher: " + io_error_text(errno));
    if (::inotify_add_watch(impl->inotify_fd, replay_dir.c_str(), watch_mask) < 0)
        return fail(ErrorKind::process, "failed to watch replay directory: " + io_error_text(errno));
    try {
        impl->thread = std::thread([raw = impl.get()] { raw->run(); });
    } catch (const std::system_error& e) {
        return fail(ErrorKind::process, std::string("failed to create replay watcher: ") + e.what());
    }
    return std::make_unique<ReplayChangeWatcher>(std::move(impl));
}

}  // namespace ravo::watcher
