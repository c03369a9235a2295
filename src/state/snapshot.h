#pragma once

#include <string>

#include "state/managed_state.h"
#include "support/result.h"

namespace ravo::state {

// The snapshot {config, runtime, history, logs} as compact JSON text.
// Writes the activity-log lines the settings have queued first (see
// take_settings_notices), so it may emit "log" and "app:state".
Result<std::string> build_app_state(const AppHandle& app);
// Builds the snapshot and emits "app:state"; on failure emits nothing.
void emit_state(const AppHandle& app);

}  // namespace ravo::state
