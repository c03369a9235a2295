#pragma once

#include <optional>
#include <string>

#include "state/managed_state.h"
#include "support/result.h"

namespace ravo::app {

// The synchronous commands that reach the desktop; all run on the main
// thread and the pickers block it while their dialog is open.

// Saves `autostart`, then makes the system's entry match; "app:state" only
// when both worked.
Result<void> set_autostart(const state::AppHandle& app, bool enabled);

// The renderer executable chosen in a file picker, or none; saves nothing.
Result<std::optional<std::string>> select_renderer_path(const state::AppHandle& app);

// The osu!stable root chosen in a folder picker, checked and canonical, or
// none; saves nothing.
Result<std::optional<std::string>> select_osu_stable_path(const state::AppHandle& app);

// Opens the logs folder in the file manager without waiting for it.
Result<void> open_logs_dir(const state::AppHandle& app);

}  // namespace ravo::app
