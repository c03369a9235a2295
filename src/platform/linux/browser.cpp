#include "platform/browser.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

extern char** environ;

namespace ravo::platform {
namespace {

// Starts `xdg-open target` without a shell and without waiting for it; a
// thread of its own reaps the child so that no zombie is left behind.
Result<void> xdg_open(const std::string& target) {
    std::string program = "xdg-open";
    std::string argument = target;
    char* argv[] = {program.data(), argument.data(), nullptr};
    // Only the three standard streams reach the handler, none of our other
    // descriptors (sockets, pipes of other children).
    posix_spawn_file_actions_t actions;
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return std::unexpected(io_error(rc));
    int rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    std::fflush(nullptr);
    pid_t pid = 0;
    if (rc == 0) rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // Without xdg-utils the OS text alone reads as if the target were missing.
    if (rc == ENOENT)
        return std::unexpected(AppError{ErrorKind::io, program + " was not found (install xdg-utils): " + io_error_text(rc)});
    if (rc != 0) return std::unexpected(io_error(rc));
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

class XdgBrowser final : public Browser {
protected:
    Result<void> open_url_impl(std::string_view url) override { return xdg_open(std::string(url)); }
    Result<void> open_folder_impl(const std::filesystem::path& folder) override { return xdg_open(folder.string()); }
};

}  // namespace

std::shared_ptr<Browser> make_system_browser() { return std::make_shared<XdgBrowser>(); }

}  // namespace ravo::platform
