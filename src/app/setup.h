#pragma once

#include <optional>
#include <string_view>

#include "shell/window.h"
#include "state/managed_state.h"
#include "support/result.h"

namespace ravo::app {

// The tray menu's items, in menu order.
shell::TraySpec tray_spec(std::optional<shell::RgbaImage> icon);

// The setup hook, once on the GTK main thread when the event loop starts:
// builds the tray (an error here is fatal) and spawns the start-up
// synchronisation without waiting for it.
Result<void> setup_app(const state::AppHandle& app, shell::ShellHandle& shell, std::optional<shell::RgbaImage> icon);

// The tray menu's handler, on the GTK main thread. Ids are matched exactly;
// any other id does nothing.
void handle_tray_menu_event(const state::AppHandle& app, shell::ShellHandle& shell, std::string_view id);

}  // namespace ravo::app
