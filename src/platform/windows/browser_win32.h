#pragma once

// Win32 helpers shared by the autostart, picker and browser services:
// text conversion and starting Windows' own tools by their full paths.
// Windows only.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows/browser_rules.h"
#include "platform/windows/win32.h"
#include "support/result.h"

namespace ravo::platform::windows {

// A started tool's outcome. Output is captured only when asked for.
struct ToolRun {
    unsigned long exit_code = 0;
    std::string standard_output;
    std::string standard_error;
};

enum class ToolWait : unsigned char {
    no,              // start it and release the process at once
    inherit_streams,  // wait; the child shares our standard streams
    capture_output,   // wait; stdout and stderr are read through pipes
};

// Starts the tool by its full path below the Windows folder with each
// argument passed as one. A tool that cannot be started is an `io` error
// with the system's text.
Result<ToolRun> run_tool(SystemTool tool, const std::vector<std::string>& arguments, ToolWait wait);

}  // namespace ravo::platform::windows
