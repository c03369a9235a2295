#pragma once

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

// The desktop webview shell: GTK 3 and WebKitGTK. Configure it (the hooks,
// the command handler, notifications), then `run` it on the main thread.
// Everything but event_sink() is called on that thread.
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
    void allow_automation();
    // Called for every event of every window.
    void set_window_event_hook(std::function<void(Window&, WindowEvent&)> hook);
    // Called once the windows exist and the event loop is about to run; an
    // error ends run() with that error.
    void set_setup_hook(std::function<Result<void>(ShellHandle&)> hook);
    // The application's own commands (every bridge name without "plugin:").
    void set_command_handler(OwnCommandHandler handler);

    // Starts GTK, creates the context's windows, calls the setup hook and
    // runs the event loop until exit() or until the last window is closed.
    // Returns the exit code; a `shell` error when GTK cannot start or the
    // setup hook fails.
    Result<int> run(AppContext context);

    Window* window(std::string_view label) override;
    Result<void> create_tray(TraySpec spec, std::function<void(std::string_view id)> on_menu) override;
    Result<void> show_notification(std::string_view title, std::string_view body) override;
    void exit(int code) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ravo::shell
