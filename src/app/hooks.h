#pragma once

#include "state/managed_state.h"
#include "support/result.h"

namespace ravo::app {

// The tasks the shell's hooks start in other components. Each is the one
// place that names its component's entry point.

// The start-up synchronisation (sign-in refresh, renderer registration
// refresh, settings reload, worker auto-connect), spawned on the runtime
// by setup_app and never awaited.
void spawn_startup_sync(const state::AppHandle& app);

// The tray's "Start Auto Renderer": starts the replay watcher in the
// background; its outcome is not reported here.
void spawn_tray_start_watcher(const state::AppHandle& app);

// The tray's "Stop Auto Renderer" and "Quit": stops the replay watcher.
Result<void> stop_replay_watcher(const state::AppHandle& app);

}  // namespace ravo::app
