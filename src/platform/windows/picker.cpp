/*
 * Shows the system picker on Windows by running a PowerShell script that opens a Windows Forms
 * dialog, then turns the exit code and captured output of that process into the chosen path.
 */
#include "platform/picker.h"

#include "platform/windows/browser_win32.h"
#include "platform/windows/picker_rules.h"

namespace ravo::platform {
namespace {

class PowerShellPicker final : public Picker {
protected:
    Result<std::optional<std::string>> pick_impl(PickerKind kind, std::string_view initial_dir) override {
        // Blocks until PowerShell exits and captures its output; the script travels Base64-encoded
        // as one argument.
        auto run = windows::run_tool(windows::SystemTool::powershell,
                                     windows::powershell_arguments(windows::picker_script(kind, initial_dir)),
                                     windows::ToolWait::capture_output);
        if (!run) return std::unexpected(run.error());
        return windows::picker_outcome(static_cast<int>(run->exit_code), run->standard_output, run->standard_error);
    }
};

}  // namespace

std::shared_ptr<Picker> make_system_picker() { return std::make_shared<PowerShellPicker>(); }

}  // namespace ravo::platform
