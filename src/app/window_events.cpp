#include "app/window_events.h"

#include <cstdio>

#include "state/activity_log.h"
#include "state/settings.h"

namespace ravo::app {

void handle_window_event(const state::AppHandle& app, shell::Window& window, shell::WindowEvent& event,
                         shell::ShellHandle& shell) {
    if (event.kind() != shell::WindowEventKind::close_requested) return;

    // Read afresh on every close; unreadable settings count as close-to-tray.
    auto config = state::load_config(app.paths());
    bool close_to_tray = config ? config->close_to_tray_on_exit : true;
    if (!close_to_tray) return;

    event.prevent_close();
    // Hidden with no tray icon shown, the window could never be reached
    // again: it goes to the taskbar instead.
    if (!shell.tray_shown()) {
        if (auto minimized = window.minimize(); !minimized) {
            state::push_log(app, "No system tray is available; the main window stays open (" +
                                     minimized.error().message + ")");
            return;
        }
        state::push_log(app, "No system tray is available; main window minimized instead of hidden to tray");
        return;
    }
    if (auto hidden = window.hide(); !hidden) {
        state::push_log(app, "Failed to hide window to tray: " + hidden.error().message);
        return;
    }
    state::push_log(app, "Main window hidden to tray");
    if (auto shown = shell.show_notification(hide_notification_title, hide_notification_body); !shown)
        std::fprintf(stderr, "hide notification not shown: %s\n", shown.error().display().c_str());
}

}  // namespace ravo::app
