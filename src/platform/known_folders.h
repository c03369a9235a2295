#pragma once

#include <filesystem>
#include <optional>

namespace ravo::platform {

// The user's roaming application-data folder: the known folder that
// `APPDATA` names on Windows; on Linux $XDG_CONFIG_HOME, else ~/.config.
// None when it cannot be resolved (no known folder, no usable home).
// Creates nothing.
std::optional<std::filesystem::path> roaming_app_data();

// The user's local application-data folder: the known folder that
// `LOCALAPPDATA` names on Windows; on Linux $XDG_DATA_HOME, else
// ~/.local/share. None when it cannot be resolved. Creates nothing.
std::optional<std::filesystem::path> local_app_data();

}  // namespace ravo::platform
