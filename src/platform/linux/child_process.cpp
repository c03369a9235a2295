#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace ravo::platform {

bool OwnedHandle::valid() const { return handle_ >= 0; }

void OwnedHandle::close() {
    if (handle_ >= 0) ::close(handle_);
    handle_ = no_handle;
}

Result<OutputPipe> make_output_pipe() {
    // Close-on-exec from the start, so that a child started by another
    // thread in the meantime never inherits either end.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(io_error(errno));
    return OutputPipe{OwnedHandle(fds[0]), OwnedHandle(fds[1])};
}

namespace {

// Waits for the exit without reaping, for kernels without pidfd_open: a
// thread of its own blocks in waitid(WNOWAIT) and then closes the write end
// of a pipe, which makes the read end readable.
Result<OwnedHandle> exit_notifier(pid_t pid) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(io_error(errno));
    try {
        std::thread([pid, write_fd = fds[1]] {
            siginfo_t info{};
            while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
            }
            ::close(write_fd);
        }).detach();
    } catch (const std::system_error& e) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::unexpected(io_error(e.code().value()));
    }
    return OwnedHandle(fds[0]);
}

class PosixChild final : public ChildProcess {
public:
    PosixChild(pid_t pid, OwnedHandle exit_fd) : pid_(pid), exit_fd_(std::move(exit_fd)) {}

    ~PosixChild() override {
        std::lock_guard lock(mutex_);
        if (reaped_) return;
        // Collect the exit whenever it comes, so that no zombie stays.
        try {
            std::thread([pid = pid_] {
                int status = 0;
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
            }).detach();
        } catch (const std::system_error&) {
        }
    }

    Result<OwnedHandle> exit_signal() const override {
        OwnedHandle copy(::fcntl(exit_fd_.get(), F_DUPFD_CLOEXEC, 0));
        if (!copy.valid()) return std::unexpected(io_error(errno));
        return copy;
    }

    void kill_tree() override {
        std::lock_guard lock(mutex_);
        // Until it is reaped the child's pid names its group (it leads it),
        // so the signal cannot reach anyone else.
        if (reaped_) return;
        ::kill(-pid_, SIGKILL);
    }

    Result<int> reap() override {
        std::lock_guard lock(mutex_);
        if (reaped_) return code_;
        int status = 0;
        pid_t got = 0;
        while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
        }
        if (got < 0) return std::unexpected(io_error(errno));
        reaped_ = true;
        if (WIFEXITED(status)) code_ = WEXITSTATUS(status);
        else if (WIFSIGNALED(status)) code_ = 128 + WTERMSIG(status);
        return code_;
    }

    long id() const override { return pid_; }

private:
    std::mutex mutex_;
    const pid_t pid_;
    OwnedHandle exit_fd_;
    bool reaped_ = false;
    int code_ = 0;
};

struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    bool actions_ready = false;
    bool attributes_ready = false;
    ~SpawnSetup() {
        if (actions_ready) posix_spawn_file_actions_destroy(&actions);
        if (attributes_ready) posix_spawnattr_destroy(&attributes);
    }
};

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const std::filesystem::path& program,
                                                          const std::vector<std::string>& args, const OwnedHandle& out,
                                                          const OwnedHandle& err) {
    SpawnSetup setup;
    if (int rc = posix_spawn_file_actions_init(&setup.actions); rc != 0) return std::unexpected(io_error(rc));
    setup.actions_ready = true;
    if (int rc = posix_spawnattr_init(&setup.attributes); rc != 0) return std::unexpected(io_error(rc));
    setup.attributes_ready = true;

    // Standard input stays ours; the pipes become 1 and 2; every other
    // descriptor is closed in the child, whether or not it is close-on-exec.
    int rc = posix_spawn_file_actions_adddup2(&setup.actions, out.get(), STDOUT_FILENO);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, err.get(), STDERR_FILENO);
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
    if (rc != 0) return std::unexpected(io_error(rc));

    // A process group of its own (led by the child), default signal handling
    // for what this process ignores (SIGPIPE), and no blocked signals.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t mask;
    sigemptyset(&mask);
    rc = posix_spawnattr_setpgroup(&setup.attributes, 0);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attributes, &mask);
    if (rc == 0) {
        rc = posix_spawnattr_setflags(&setup.attributes,
                                      POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    if (rc != 0) return std::unexpected(io_error(rc));

    std::string program_text = program.string();
    std::vector<std::string> owned;
    owned.reserve(args.size() + 1);
    owned.push_back(program_text);
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(owned.size() + 1);
    for (auto& arg : owned) argv.push_back(arg.data());
    argv.push_back(nullptr);

    // Buffered output would otherwise be written twice, by us and the child.
    std::fflush(nullptr);
    pid_t pid = 0;
    rc = ::posix_spawn(&pid, program_text.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
    if (rc != 0) return std::unexpected(io_error(rc));

    // Through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
    OwnedHandle exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!exit_fd.valid()) {
        auto notifier = exit_notifier(pid);
        if (!notifier) {
            ::kill(-pid, SIGKILL);
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return std::unexpected(notifier.error());
        }
        exit_fd = std::move(*notifier);
    }
    return std::make_unique<PosixChild>(pid, std::move(exit_fd));
}

}  // namespace ravo::platform
