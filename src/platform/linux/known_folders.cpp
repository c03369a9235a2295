/*
 * Finds the per-user configuration and data folders by the XDG rules: an absolute variable wins,
 * otherwise a fixed path below an absolute HOME is used, and there is none without either.
 */
#include "platform/known_folders.h"

#include <cstdlib>

namespace ravo::platform {
namespace {

// The XDG rules: a variable that is unset, empty or relative is ignored.
std::optional<std::filesystem::path> absolute_env_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return std::filesystem::path(value);
}

std::optional<std::filesystem::path> xdg_folder(const char* variable, const char* below_home) {
    if (auto folder = absolute_env_path(variable)) return folder;
    auto home = absolute_env_path("HOME");
    if (!home) return std::nullopt;
    // For example, HOME=/home/u with XDG_DATA_HOME unset gives /home/u/.local/share.
    return *home / below_home;
}

}  // namespace

std::optional<std::filesystem::path> roaming_app_data() { return xdg_folder("XDG_CONFIG_HOME", ".config"); }

std::optional<std::filesystem::path> local_app_data() { return xdg_folder("XDG_DATA_HOME", ".local/share"); }

}  // namespace ravo::platform
