#pragma once

// The string rules of starting Windows' own tools. Pure functions, built and
// tested on every OS; the Win32 calls that use them live beside them.

#include <string>
#include <string_view>
#include <vector>

namespace ravo::platform::windows {

enum class SystemTool : unsigned char { reg, powershell, explorer };

// The tool's full path below the Windows folder (GetSystemWindowsDirectoryW,
// e.g. "C:\Windows"), so that no program of the same name found first on the
// search path or in the working folder is started in its place.
std::string system_tool_path(std::string_view windows_dir, SystemTool tool);

// One argument as CommandLineToArgvW and the C runtime read it back:
// unchanged when it holds no space, tab, line feed or quote and is not
// empty; otherwise quoted, with quotes and the backslashes before them
// escaped.
std::string quote_argument(std::string_view argument);

// The command line of `program` (always quoted; it must hold no quote)
// followed by the quoted arguments.
std::string command_line(std::string_view program, const std::vector<std::string>& arguments);

// Explorer gets the folder as its one argument.
std::vector<std::string> explorer_arguments(std::string_view folder);

}  // namespace ravo::platform::windows
