/*
 * Finds the Windows folder the system reports and starts a tool at its full path below it through
 * run_child. This way no program found on the search path or in the working folder can take the
 * tool's place.
 */
#include "platform/windows/browser_win32.h"

#include <windows.h>

namespace ravo::platform::windows {
namespace {

Result<std::string> windows_dir() {
    wchar_t buffer[MAX_PATH + 1];
    // The buffer holds MAX_PATH characters plus the null. A return of 0 is a failure, and a return
    // above MAX_PATH is the size that would be needed; both are refused rather than read.
    UINT length = ::GetSystemWindowsDirectoryW(buffer, MAX_PATH + 1);
    if (length == 0 || length > MAX_PATH) return std::unexpected(last_error());
    return narrow(std::wstring_view(buffer, length));
}

}  // namespace

Result<ToolRun> run_tool(SystemTool tool, const std::vector<std::string>& arguments, ToolWait wait) {
    auto dir = windows_dir();
    if (!dir) return std::unexpected(dir.error());
    // reg runs with the default process-creation settings; the others get
    // no console window.
    const ChildConsole console = tool == SystemTool::reg ? ChildConsole::system_default : ChildConsole::hidden;
    return run_child(widen(system_tool_path(*dir, tool)), arguments, console, wait);
}

}  // namespace ravo::platform::windows
