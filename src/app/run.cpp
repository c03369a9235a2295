/*
 * Starts the desktop client. It creates the managed state, the runtime and the app handle, and
 * wires the shell's log, window, command and setup hooks to them. It then builds the application
 * context on a large-stack thread and runs the shell. Every exit goes through std::_Exit after
 * flushing output, so static destructors never run, and start-up failures print a message and exit
 * with a fixed code.
 */
#include "app/run.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "app/commands/command_table.h"
#include "app/commands/commands.h"
#include "app/context_thread.h"
#include "app/setup.h"
#include "app/shell_pickers.h"
#include "app/window_events.h"
#include "platform/known_folders.h"
#include "platform/picker.h"
#include "shell/assets.h"
#include "shell/context.h"
#include "shell/shell.h"
#include "state/activity_log.h"
#include "state/managed_state.h"
#include "support/files.h"
#include "support/runtime.h"

namespace ravo::app {
namespace {

constexpr int fatal_exit_code = 101;
constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;

// _Exit does not flush stdio, so the flush comes first or the message could be lost.
[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(nullptr);
    std::_Exit(fatal_exit_code);
}

// Ends the process without running static destructors: the runtime's
// threads may still be working, and every file the system writes is
// complete on disk after each write.
[[noreturn]] void exit_process(int code) {
    std::fflush(nullptr);
    std::_Exit(code);
}

// The folder that start-up failed to create, for the fatal message: the
// first failure stops the creation (state::app_dirs' order), so it is the
// first one that is not a folder. None when all are
// there (the HTTP client failed) or the known folders are unknown.
std::optional<std::filesystem::path> uncreated_app_dir() {
    const auto roaming = platform::roaming_app_data();
    const auto local = platform::local_app_data();
    if (!roaming || !local) return std::nullopt;
    const state::AppPaths paths = state::app_paths_below(*roaming, *local);
    // The first entry that is not a folder is reported, and an error from the check also counts as
    // missing.
    for (const auto* dir : state::app_dirs(paths)) {
        std::error_code ec;
        if (!std::filesystem::is_directory(*dir, ec)) return *dir;
    }
    return std::nullopt;
}

// hardware_concurrency may report 0 when unknown, so the floor keeps two threads, while eight
// cores give eight.
unsigned runtime_threads() { return std::max(2u, std::thread::hardware_concurrency()); }

shell::AppContext build_context() {
    std::optional<shell::AppContext> context;
    std::string failure;
    // Exceptions are caught inside the thread because one leaving its function would end the
    // process, and the message is read after the join.
    bool started = run_on_thread_with_stack(context_stack_bytes, "ravo-context", [&] {
        try {
            context.emplace(shell::build_app_context(shell::embedded_assets()));
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown error";
        }
    });
    if (!started) fatal("unable to create thread with 8MiB stack");
    if (!context) fatal("the generated application context failed during creation: " + failure);
    return std::move(*context);
}

}  // namespace

bool automation_requested(int argc, char** argv) {
    // Starting at index min(argc, 1) skips the program name and yields an empty range when argc is
    // 0.
    return std::any_of(argv + std::min(argc, 1), argv + argc,
                       [](const char* arg) { return std::string_view(arg) == "--automation"; });
}

void run(bool allow_automation) {
    shell::Shell shell;
    if (allow_automation) shell.allow_automation();

    auto managed = state::ManagedState::create();
    if (!managed) {
        std::string message = "failed to initialize Ravo app state: " + managed.error().debug();
        if (auto dir = uncreated_app_dir()) message += " while creating " + files::path_text(*dir);
        fatal(message);
    }

    auto runtime = std::make_shared<Runtime>(runtime_threads());
    // The handle needs the managed state, so state creation must come first, and a failure there
    // ends the process before any hook is set.
    const state::AppHandle app(*managed, shell.event_sink(), runtime);
    shell.set_engine_data_dir(app.paths().data_dir);
    shell.set_log_hook([app](std::string_view line) { state::push_log(app, line); });

    shell.enable_notifications();
    shell.set_window_event_hook([app, &shell](shell::Window& window, shell::WindowEvent& event) {
        handle_window_event(app, window, event, shell);
    });

    auto commands = std::make_shared<CommandTable>();
    register_commands(*commands);
    shell.set_command_handler([app, commands](std::string_view name, nlohmann::json args, shell::ReplyFn reply) {
        commands->dispatch(app, name, std::move(args), std::move(reply));
    });
    install_shell_pickers();

    shell::AppContext context = build_context();
    // The icon is copied out before the context is moved into shell.run.
    std::optional<shell::RgbaImage> icon = context.default_window_icon;
    shell.set_setup_hook([app, icon](shell::ShellHandle& handle) { return setup_app(app, handle, icon); });

    auto code = shell.run(std::move(context));
    if (!code) fatal("error while running Ravo Desktop Client: " + code.error().message);
    // The exit code from the shell ends the process directly, skipping the destructors of the
    // shell and runtime.
    exit_process(*code);
}

}  // namespace ravo::app
