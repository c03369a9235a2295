#pragma once

#include <cstdint>

#include "state/managed_state.h"
#include "state/settings.h"
#include "support/result.h"

namespace ravo::app {

// Limits of the form's filters.
inline constexpr unsigned min_key_count = 1;
inline constexpr unsigned max_key_count = 18;
inline constexpr std::uint32_t max_note_count = 5'000'000;

// Validates the input (URLs trimmed and stored in their checked form),
// stores or removes the Discord webhook, replaces the
// fields the form owns in config.json, applies autostart, logs "Settings
// saved" and emits the state. Any refused value (URL, key count, note
// count, path override, webhook) answers its error and changes nothing.
// Main thread.
Result<void> save_settings(const state::AppHandle& app, const state::SaveSettingsInput& input);

}  // namespace ravo::app

