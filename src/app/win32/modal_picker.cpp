#include <windows.h>

#include <memory>
#include <vector>

#include "app/shell_pickers.h"
#include "platform/picker.h"

namespace ravo::app {
namespace {

// The system's PowerShell dialogs, modal to our windows: while a dialog is
// open the thread's enabled windows are disabled, as the owner of a modal
// dialog is, so no click reaches the page or starts a second dialog. The
// main thread waits for the dialog; the window takes input again when it
// closes.
class ModalPicker final : public platform::Picker {
protected:
    Result<std::optional<std::string>> pick_impl(platform::PickerKind kind, std::string_view initial_dir) override {
        std::vector<HWND> disabled;
        EnumThreadWindows(
            GetCurrentThreadId(),
            [](HWND window, LPARAM data) -> BOOL {
                if (IsWindowVisible(window) && IsWindowEnabled(window)) {
                    EnableWindow(window, FALSE);
                    reinterpret_cast<std::vector<HWND>*>(data)->push_back(window);
                }
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&disabled));
        auto chosen = system_->pick(kind, initial_dir);
        for (HWND window : disabled) EnableWindow(window, TRUE);
        if (!disabled.empty()) SetForegroundWindow(disabled.front());
        return chosen;
    }

private:
    std::shared_ptr<platform::Picker> system_ = platform::make_system_picker();
};

}  // namespace

void install_shell_pickers() { platform::set_picker(std::make_shared<ModalPicker>()); }

}  // namespace ravo::app
