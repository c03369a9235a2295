#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/bridge.h"
#include "shell/context.h"
#include "shell/window.h"
#include "support/events.h"
#include "support/result.h"

namespace ravo::shell {

// The desktop webview shell: GTK 3 and WebKitGTK on Linux, a Win32 window
// with WebView2 on Windows (one back end per build). Configure it (the
// hooks, the command handler, notifications), then `run` it on the main
// thread. Everything but event_sink() is called on that thread.
class Shell final : public ShellHandle {
public:
    Shell();
    ~Shell() override;
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // The sink through which the back end's events reach the page. Usable
    // from any thread, before and during run(); events that find no page
    // listening are dropped.
    std::shared_ptr<EventSink> event_sink() const;

    void enable_notifications();
    // Lets WebKitWebDriver drive the main window, for end-to-end tests: the
    // web context accepts automation sessions and a session's browsing
    // context is the main window's view. Off unless called before run().
    // WebKitGTK only; elsewhere it does nothing.
    void allow_automation();
    // Called for every event of every window.
    void set_window_event_hook(std::function<void(Window&, WindowEvent&)> hook);
    // Called once the windows exist and the event loop is about to run; an
    // error ends run() with that error.
    void set_setup_hook(std::function<Result<void>(ShellHandle&)> hook);
    // The application's own commands (every bridge name without "plugin:").
    void set_command_handler(OwnCommandHandler handler);
    // Receives the lines of the shell's own that belong in the activity
    // log (the engine's runtime missing on this machine, for one).
    void set_log_hook(std::function<void(std::string_view line)> hook);
    // The per-user folder below which the engine keeps its own files (the
    // browser profile of WebView2, in its "WebView2" folder). Set before
    // run(); unset, the engine's default.
    void set_engine_data_dir(std::filesystem::path dir);

    // Starts the engine, creates the context's windows, calls the setup
    // hook and runs the event loop until exit() or until the last window is
    // closed. Returns the exit code; a `shell` error when the engine cannot
    // start or the setup hook fails. An engine runtime that is not
    // installed is told to the user, written through the log hook, and
    // gives exit code 1.
    Result<int> run(AppContext context);

    Window* window(std::string_view label) override;
    Result<void> create_tray(TraySpec spec, std::function<void(std::string_view id)> on_menu) override;
    Result<void> show_notification(std::string_view title, std::string_view body) override;
    bool tray_shown() override;
    void exit(int code) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ravo::shell
