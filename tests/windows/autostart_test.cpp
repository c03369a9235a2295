// The Run value written, read back and removed through Wine's own reg.exe.
#include "platform/autostart.h"

#include <windows.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/windows/autostart_rules.h"
#include "platform/windows/browser_win32.h"
#include "probe.h"

namespace ravo::platform {
namespace {

// The value's type and data straight from the registry.
std::optional<std::wstring> run_value() {
    wchar_t data[4096];
    DWORD size = sizeof data;
    DWORD type = 0;
    if (::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", L"RavoDesktopClient",
                       RRF_RT_ANY, &type, data, &size) != ERROR_SUCCESS)
        return std::nullopt;
    if (type != REG_SZ) return L"<not REG_SZ>";
    return std::wstring(data);
}

windows::ToolRun reg_query() {
    auto run = windows::run_tool(windows::SystemTool::reg,
                                 {"query", std::string(windows::run_key), "/v", std::string(windows::run_value_name)},
                                 windows::ToolWait::capture_output);
    EXPECT_TRUE(run) << run.error().display();
    return run.value_or(windows::ToolRun{});
}

TEST(WindowsAutostart, RunValueThroughReg) {
    auto executable = current_executable();
    ASSERT_TRUE(executable) << executable.error().display();
    EXPECT_TRUE(executable->is_absolute());
    EXPECT_EQ(executable->filename(), "windows_platform_test.exe");
    const std::string data = windows::run_value_data(windows::narrow(executable->native()));

    ASSERT_TRUE(apply_autostart(true));
    EXPECT_EQ(run_value(), windows::widen(data));
    const auto query = reg_query();
    EXPECT_EQ(query.exit_code, 0u);
    EXPECT_NE(query.standard_output.find(data), std::string::npos) << query.standard_output;

    ASSERT_TRUE(apply_autostart(true));  // twice: /f overwrites
    EXPECT_EQ(run_value(), windows::widen(data));

    ASSERT_TRUE(apply_autostart(false));
    EXPECT_EQ(run_value(), std::nullopt);
    EXPECT_NE(reg_query().exit_code, 0u);
    // Removing a value that is not there still succeeds.
    EXPECT_TRUE(apply_autostart(false));
}

// The probe, at a path with spaces and non-ASCII letters, writes the value
// for its own path: the data arrives in the registry whole, as one argument
// of reg, quotes included.
TEST(WindowsAutostart, RunValueOfAPathWithSpacesAndNonAsciiLetters) {
    test::Probe probe;
    const std::string data = windows::run_value_data(windows::narrow(probe.path().native()));
    auto on = windows::run_child(probe.path(), {"autostart", "on"}, windows::ChildConsole::hidden,
                                 windows::ChildWait::capture_output);
    ASSERT_TRUE(on) << on.error().display();
    EXPECT_EQ(on->exit_code, 0u) << on->standard_error;
    EXPECT_EQ(run_value(), windows::widen(data));
    EXPECT_EQ(reg_query().exit_code, 0u);

    auto off = windows::run_child(probe.path(), {"autostart", "off"}, windows::ChildConsole::hidden,
                                  windows::ChildWait::capture_output);
    ASSERT_TRUE(off) << off.error().display();
    EXPECT_EQ(off->exit_code, 0u) << off->standard_error;
    EXPECT_EQ(run_value(), std::nullopt);
}

}  // namespace
}  // namespace ravo::platform
