#pragma once

#include "shell/window.h"
#include "state/managed_state.h"

namespace ravo::app {

inline constexpr std::string_view hide_notification_title = "Ravo is still running";
inline constexpr std::string_view hide_notification_body =
    "Ravo was sent to the tray. Reopen it from the tray icon, or quit from the tray menu.";

// The window-event hook, on the GTK main thread. Acts on close requests
// only: with close-to-tray on (the default, and whenever the settings cannot
// be read) the close is vetoed, the window hidden, the activity log told and
// a notification shown; where no tray icon is shown, the window is
// minimised instead (and the log says why); otherwise the close goes ahead.
void handle_window_event(const state::AppHandle& app, shell::Window& window, shell::WindowEvent& event,
                         shell::ShellHandle& shell);

}  // namespace ravo::app
