#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ravo::platform::windows {

inline constexpr std::string_view run_key = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view run_value_name = "RavoDesktopClient";

// The value's data: the executable's full path between double quotes, so
// that Windows cannot split a path with spaces into a shorter program name
// and arguments when it starts the value.
std::string run_value_data(std::string_view executable);

// `reg add <Run> /v RavoDesktopClient /t REG_SZ /d "<exe>" /f`, one
// argument per element.
std::vector<std::string> reg_add_arguments(std::string_view executable);
// `reg delete <Run> /v RavoDesktopClient /f`.
std::vector<std::string> reg_delete_arguments();

}  // namespace ravo::platform::windows
