/*
 * Watches one folder with inotify on a background thread and hands the handler batches of changed
 * entry paths, or an error text. make_dir_watcher opens a nonblocking inotify descriptor and an
 * eventfd. watch then adds the inotify watch and starts the thread, which polls both descriptors.
 * The destructor signals the eventfd, joins the thread, then closes both descriptors. The handler
 * runs on the watcher thread, not on the caller's.
 */
#include "platform/dir_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

namespace ravo::platform {
namespace {

// Creation, writes, renames, removal and attribute changes; reads are left
// out, so that reading a file announces nothing.
constexpr std::uint32_t watch_mask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_DELETE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

class InotifyDirWatcher final : public DirWatcher {
public:
    InotifyDirWatcher(DirChangeHandler handler, int inotify_fd, int wake_fd)
        : handler_(std::move(handler)), inotify_fd_(inotify_fd), wake_fd_(wake_fd) {}

    // The wake must come before the join, because otherwise the thread waits in poll with no
    // timeout and join never returns.
    ~InotifyDirWatcher() override {
        if (thread_.joinable()) {
            std::uint64_t one = 1;
            // An eventfd write cannot block short of 2^64 - 1 pending wakes.
            [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
            thread_.join();
        }
        ::close(inotify_fd_);
        ::close(wake_fd_);
    }

    // A watcher takes one folder only, so a second call fails while the thread runs.
    Result<void> watch(const std::filesystem::path& dir) override {
        if (thread_.joinable()) return fail(ErrorKind::io, "the watcher already watches a folder");
        if (::inotify_add_watch(inotify_fd_, dir.c_str(), watch_mask) < 0) return std::unexpected(io_error(errno));
        // dir_ is set before the thread starts, so the thread reads it without a lock.
        dir_ = dir;
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error& e) {
            return std::unexpected(io_error(e.code().value()));
        }
        return {};
    }

private:
    void run() {
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                handler_(std::unexpected(std::string(std::strerror(errno))));
                return;
            }
            // A wake ends the thread even when changes are still pending.
            if (fds[1].revents != 0) return;
            if (fds[0].revents == 0) continue;
            ssize_t n = ::read(inotify_fd_, buffer, sizeof buffer);
            if (n < 0) {
                // The descriptor is nonblocking, so a read that finds nothing gives EAGAIN and the
                // loop polls again.
                if (errno == EINTR || errno == EAGAIN) continue;
                handler_(std::unexpected(std::string(std::strerror(errno))));
                return;
            }
            deliver(buffer, static_cast<std::size_t>(n));
        }
    }

    // Each record is a fixed header followed by len name bytes padded with NULs; with a 16-byte
    // header and len 16 the offset moves by 32. Records without a name, such as the overflow
    // marker, add no path.
    void deliver(const char* buffer, std::size_t size) {
        std::vector<std::filesystem::path> paths;
        for (std::size_t offset = 0; offset + sizeof(inotify_event) <= size;) {
            inotify_event header;
            std::memcpy(&header, buffer + offset, sizeof header);
            const char* name = buffer + offset + sizeof(inotify_event);
            offset += sizeof(inotify_event) + header.len;
            // A record whose name runs past the bytes read ends the walk.
            if (offset > size) break;
            if (header.mask & IN_Q_OVERFLOW) {
                handler_(std::unexpected(std::string("inotify event queue overflowed")));
                continue;
            }
            if (header.len == 0) continue;
            paths.push_back(dir_ / std::string(name, ::strnlen(name, header.len)));
        }
        if (!paths.empty()) handler_(paths);
    }

    DirChangeHandler handler_;
    int inotify_fd_;
    int wake_fd_;
    std::filesystem::path dir_;
    std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<DirWatcher>> make_dir_watcher(DirChangeHandler handler) {
    int inotify_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotify_fd < 0) return std::unexpected(io_error(errno));
    int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) {
        // Saved because close may change errno.
        const int saved = errno;
        ::close(inotify_fd);
        return std::unexpected(io_error(saved));
    }
    return std::make_unique<InotifyDirWatcher>(std::move(handler), inotify_fd, wake_fd);
}

}  // namespace ravo::platform
