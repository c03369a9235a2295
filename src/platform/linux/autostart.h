#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/autostart.h"

namespace ravo::platform::linux_desktop {

// The entry's file name inside the autostart folder.
inline constexpr std::string_view autostart_file_name = "RavoDesktopClient.desktop";

// One Exec argument of a desktop entry: quoted, with the characters the
// Desktop Entry Specification reserves escaped, "%" doubled, and the
// string-value escapes applied on top (so a literal "\" is written "\\\\").
std::string desktop_exec_argument(std::string_view argument);

// The whole entry that starts `executable` (with no arguments) at sign-in.
std::string autostart_desktop_entry(const std::filesystem::path& executable);

// Writes and removes `folder`/RavoDesktopClient.desktop.
std::unique_ptr<Autostart> make_autostart_in(std::filesystem::path folder);

}  // namespace ravo::platform::linux_desktop
