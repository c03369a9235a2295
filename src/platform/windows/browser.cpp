/*
 * Opens URLs and folders on Windows. A URL goes to the shell's handler for it through
 * ShellExecuteW. A folder is handed to explorer.exe, started by its full path below the Windows
 * folder.
 */
#include "platform/browser.h"

#include <windows.h>
#include <shellapi.h>

#include "platform/windows/browser_win32.h"

namespace ravo::platform {
namespace {

class ShellBrowser final : public Browser {
protected:
    Result<void> open_url_impl(std::string_view url) override {
        std::wstring wide = windows::widen(url);
        auto code = reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr,
                                                              SW_SHOWNORMAL));
        // ShellExecuteW returns a value above 32 on success. A value of 32 or less is an error
        // code, which is put into the message.
        if (code <= 32) return fail(ErrorKind::io, "ShellExecuteW failed (code " + std::to_string(code) + ")");
        return {};
    }

    Result<void> open_folder_impl(const std::filesystem::path& folder) override {
        // With ToolWait::no, explorer is left running on its own, and only a failure to start it
        // is reported.
        auto run = windows::run_tool(windows::SystemTool::explorer,
                                     windows::explorer_arguments(windows::narrow(folder.native())),
                                     windows::ToolWait::no);
        if (!run) return std::unexpected(run.error());
        return {};
    }
};

}  // namespace

std::shared_ptr<Browser> make_system_browser() { return std::make_shared<ShellBrowser>(); }

}  // namespace ravo::platform
