#include "app/hooks.h"

namespace ravo::app {

// Hook points: the setup hook and the tray call only these. Each body is
// the owning component's entry point (start-up synchronisation, replay
// watcher); without that component there is nothing to start or stop.

void spawn_startup_sync(const state::AppHandle&) {}

void spawn_tray_start_watcher(const state::AppHandle&) {}

Result<void> stop_replay_watcher(const state::AppHandle&) { return {}; }

}  // namespace ravo::app
