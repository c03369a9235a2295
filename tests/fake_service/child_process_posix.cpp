/*
 * Runs a child program on POSIX with its stdin, stdout and stderr on three pipes, started through
 * posix_spawn. The constructor keeps only the parent's end of each pipe. write and close_stdin
 * feed the child, read_some polls both output pipes and closes each one that reports its end, and
 * wait reaps the child. The destructor kills and reaps a child that wait has not reaped, so a test
 * may leave it running.
 */
#include "child_process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace ravo::test {

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& environment) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // Each pipe gives [0] to read and [1] to write: the child reads in_pipe[0] and writes
    // out_pipe[1] and err_pipe[1].
    if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    // The child closes the parent's ends, so it does not hold its own stdin open, and the output
    // pipes reach their end once it exits.
    for (int fd : {in_pipe[1], out_pipe[0], err_pipe[0]}) posix_spawn_file_actions_addclose(&actions, fd);

    std::vector<std::string> argv_text = {program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn takes writable char* arrays, so the strings are copied first; argv[0] is the
    // program path, and both lists end with a null pointer.
    std::vector<std::string> env_text = environment;
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::fflush(nullptr);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so `program` must name the file itself.
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // The parent's ends are kept even when spawning failed, so the destructor still closes them;
    // started_ then stays false and process_ stays -1, so nothing is killed.
    in_ = in_pipe[1];
    out_ = out_pipe[0];
    err_ = err_pipe[0];
    if (rc != 0) return;
    process_ = pid;
    started_ = true;
}

ChildProcess::~ChildProcess() {
    close_stdin();
    for (long long fd : {out_, err_})
        if (fd >= 0) ::close(static_cast<int>(fd));
    // Only a child that wait has not yet reaped is killed, and waitpid then reaps it so no zombie
    // is left.
    if (process_ > 0) {
        ::kill(static_cast<pid_t>(process_), SIGKILL);
        ::waitpid(static_cast<pid_t>(process_), nullptr, 0);
    }
}

void ChildProcess::write(std::string_view text) {
    // A write may take only part of the text, so the loop sends the rest; it gives up on an error,
    // or once close_stdin has run.
    while (!text.empty() && in_ >= 0) {
        ssize_t n = ::write(static_cast<int>(in_), text.data(), text.size());
        if (n <= 0) break;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void ChildProcess::close_stdin() {
    if (in_ >= 0) ::close(static_cast<int>(in_));
    in_ = -1;
}

bool ChildProcess::read_some(std::string& out, std::string& err, std::chrono::milliseconds limit) {
    if (out_ < 0 && err_ < 0) return false;
    pollfd fds[2] = {{static_cast<int>(out_), POLLIN, 0}, {static_cast<int>(err_), POLLIN, 0}};
    // poll ignores negative descriptors, so a stream closed earlier is left out. A timeout or an
    // error returns false with nothing read.
    if (::poll(fds, 2, static_cast<int>(limit.count())) <= 0) return false;
    for (auto& fd : fds) {
        // POLLHUP is read as well: the read then returns 0, which marks the end of that stream.
        if (fd.fd < 0 || !(fd.revents & (POLLIN | POLLHUP))) continue;
        char buffer[4096];
        ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
        const bool is_out = fd.fd == out_;
        // On end of stream or an error the descriptor is closed and set to -1, so later calls
        // leave it out and return false at once when both are closed.
        if (n <= 0) {
            ::close(fd.fd);
            (is_out ? out_ : err_) = -1;
            continue;
        }
        (is_out ? out : err).append(buffer, static_cast<std::size_t>(n));
    }
    // True even when this round only found ends of stream; the next call then returns false.
    return true;
}

int ChildProcess::wait() {
    if (process_ <= 0) return -1;
    int status = 0;
    ::waitpid(static_cast<pid_t>(process_), &status, 0);
    process_ = -1;
    // A child ended by a signal gives -1 instead of an exit code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace ravo::test
