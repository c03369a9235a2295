#include "app/hooks.h"

namespace ravo::app {

// The start-up synchronisation and the replay watcher live in components of
// their own; these bodies stay empty until those components provide the
// entry points named above, so that the tray and the setup hook already
// call exactly where they will.

void spawn_startup_sync(const state::AppHandle&) {}

void spawn_tray_start_watcher(const state::AppHandle&) {}

Result<void> stop_replay_watcher(const state::AppHandle&) { return {}; }

}  // namespace ravo::app
