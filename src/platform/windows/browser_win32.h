#pragma once

// Win32 helpers shared by the autostart, picker and browser services:
// text conversion and starting Windows' own tools by their full paths.
// Windows only.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows/browser_rules.h"
#include "platform/windows/spawn.h"
#include "platform/windows/win32.h"
#include "support/result.h"

namespace ravo::platform::windows {

using ToolRun = ChildRun;
using ToolWait = ChildWait;

// Starts the tool by its full path below the Windows folder with each
// argument passed as one. A tool that cannot be started is an `io` error
// with the system's text.
Result<ToolRun> run_tool(SystemTool tool, const std::vector<std::string>& arguments, ToolWait wait);

}  // namespace ravo::platform::windows
