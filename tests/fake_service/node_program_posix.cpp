/*
 * Starts a Node script from the source tree's tests folder with posix_spawnp, reads the script's
 * first stdout line for up to 15 s, and then stops reading its output. The write end of the
 * script's stdin stays open in this process until stop. stop sends SIGCONT and then SIGTERM before
 * reaping, so a paused program can still end. process_gone looks at /proc/<pid>/stat.
 */
#include "node_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>

#include "test_support/build_paths.h"

extern char** environ;

namespace ravo::test {

NodeProgram::NodeProgram(std::string script, std::vector<std::string> args) {
    int out_pipe[2];
    int in_pipe[2];
    // O_CLOEXEC keeps these pipes out of any other program spawned later; the dup2 actions give
    // the child copies without that flag.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return;
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) {
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
    std::vector<std::string> words = {"node", test::source_dir() + "/tests/" + script};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    pid_t pid = -1;
    // posix_spawnp looks node up in PATH, and the child gets this process's environment.
    int rc = ::posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(in_pipe[0]);
    // Kept even when spawning failed, so stop still closes it.
    stdin_fd_ = in_pipe[1];
    if (rc != 0) {
        ::close(out_pipe[0]);
        return;
    }
    id_ = pid;

    std::string line;
    pollfd waiting{out_pipe[0], POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // Reads until a newline arrives or 15 s pass. poll waits in 200 ms steps, so the deadline is
    // checked regularly; end of stream or an error stops the loop early.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        if (::poll(&waiting, 1, 200) <= 0) continue;
        char buffer[256];
        ssize_t n = ::read(out_pipe[0], buffer, sizeof buffer);
        if (n <= 0) break;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out_pipe[0]);
    // Only a complete line is kept, without its newline; any bytes read past it are dropped.
    if (line.find('\n') != std::string::npos) first_line_ = line.substr(0, line.find('\n'));
}

NodeProgram::~NodeProgram() { stop(); }

void NodeProgram::stop() {
    // SIGCONT goes first, so a program frozen by pause can act on SIGTERM.
    if (id_ > 0) {
        const auto pid = static_cast<pid_t>(id_);
        ::kill(pid, SIGCONT);
        ::kill(pid, SIGTERM);
        int status = 0;
        // waitpid is retried when a signal interrupts it.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        id_ = -1;
    }
    if (stdin_fd_ >= 0) {
        ::close(stdin_fd_);
        stdin_fd_ = -1;
    }
}

void NodeProgram::pause() const {
    if (id_ > 0) ::kill(static_cast<pid_t>(id_), SIGSTOP);
}

void NodeProgram::resume() const {
    if (id_ > 0) ::kill(static_cast<pid_t>(id_), SIGCONT);
}

std::string native_path(const std::filesystem::path& path) { return path.string(); }

bool process_gone(const std::string& pid_text) {
    std::ifstream stat("/proc/" + pid_text + "/stat");
    std::string all;
    if (!stat || !std::getline(stat, all)) return true;
    const auto close = all.rfind(')');
    // The state letter follows ") " after the command name, which is found with rfind because the
    // name itself may contain ')'; in "1234 (node) Z ..." that letter is Z, a zombie. A missing or
    // unreadable file counts as gone.
    return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z';
}

}  // namespace ravo::test
