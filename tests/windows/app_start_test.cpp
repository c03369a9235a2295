// The real ravo-desktop-client.exe started under Wine, where no WebView2
// runtime is installed: the program says what is missing in one message
// box, writes the same text to the activity log and ends with exit code 1.
// The test plays the user: it finds the box by its title, reads it and
// presses OK.
//
// The program reads its folders from the known folders of the Wine
// prefix's user, which tests/windows/run makes afresh for every run; the
// tests that start the program or expect that profile fresh take the lock
// windows_app_profile, and this one removes the app's folders before each
// start and when it ends.

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/known_folders.h"
#include "platform/windows/win32.h"
#include "scratch.h"
#include "state/managed_state.h"
#include "test_support/build_paths.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using platform::windows::narrow;

constexpr const wchar_t* box_title = L"Ravo Desktop Client";

struct Box {
    HWND window = nullptr;
    std::string text;
};

std::wstring window_text(HWND window) {
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

std::wstring class_name(HWND window) {
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    return name;
}

// The top-level dialogs of process `pid` titled like the program's box.
std::vector<HWND> boxes_of(DWORD pid) {
    struct Search {
        DWORD pid;
        std::vector<HWND> found;
    } search{pid, {}};
    EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
            auto* s = reinterpret_cast<Search*>(data);
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            if (owner == s->pid && class_name(window) == L"#32770" && window_text(window) == box_title)
                s->found.push_back(window);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// The box's message: its longest static text (the other one is the icon).
std::string box_message(HWND box) {
    std::wstring longest;
    EnumChildWindows(
        box,
        [](HWND child, LPARAM data) -> BOOL {
            auto* best = reinterpret_cast<std::wstring*>(data);
            if (class_name(child) == L"Static") {
                std::wstring text = window_text(child);
                if (text.size() > best->size()) *best = text;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&longest));
    return narrow(longest);
}

// The program started from `exe`, ended by its handle if a check fails
// before it has ended by itself.
class Program {
public:
    explicit Program(const fs::path& exe) {
        std::wstring command = L"\"" + exe.native() + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        started_ = CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                  exe.parent_path().c_str(), &startup, &info_) != FALSE;
        if (started_) CloseHandle(info_.hThread);
    }
    ~Program() {
        if (!started_) return;
        if (WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT) {
            TerminateProcess(info_.hProcess, 99);
            WaitForSingleObject(info_.hProcess, 10000);
        }
        CloseHandle(info_.hProcess);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool started() const { return started_; }
    DWORD pid() const { return info_.dwProcessId; }

    // The box, once it is shown; none when the program ends or the time
    // runs out first.
    std::optional<Box> wait_for_box(std::chrono::seconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (auto found = boxes_of(pid()); !found.empty()) return Box{found.front(), box_message(found.front())};
            if (WaitForSingleObject(info_.hProcess, 100) == WAIT_OBJECT_0) return std::nullopt;
        }
        return std::nullopt;
    }

    std::optional<DWORD> wait_for_exit(std::chrono::seconds limit) {
        if (WaitForSingleObject(info_.hProcess, static_cast<DWORD>(limit.count() * 1000)) != WAIT_OBJECT_0)
            return std::nullopt;
        DWORD code = 0;
        GetExitCodeProcess(info_.hProcess, &code);
        return code;
    }

private:
    PROCESS_INFORMATION info_{};
    bool started_ = false;
};

// What the user does: the OK button of the box, clicked.
void press_ok(HWND box) {
    HWND ok = GetDlgItem(box, IDOK);
    ASSERT_NE(ok, nullptr) << "the box has no OK button";
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(ok));
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

state::AppPaths profile_paths() {
    auto roaming = platform::roaming_app_data();
    auto local = platform::local_app_data();
    EXPECT_TRUE(roaming && local);
    return state::app_paths_below(roaming.value_or(fs::path()), local.value_or(fs::path()));
}

// "...\Ravo" below both known folders.
void clear_profile(const state::AppPaths& paths) {
    std::error_code ignored;
    fs::remove_all(paths.config_dir.parent_path().parent_path(), ignored);
    fs::remove_all(paths.data_dir.parent_path().parent_path(), ignored);
}

struct ProfileCleanup {
    const state::AppPaths& paths;
    ~ProfileCleanup() { clear_profile(paths); }
};

struct Case {
    const char* name;
    bool with_loader;
    std::vector<std::string> message_holds;
};

TEST(WindowsApp, TellsWhatIsMissingLogsItAndEndsWithCodeOne) {
    const std::vector<Case> cases = {
        // The package's real loader: it finds no runtime under Wine.
        {"no runtime",
         true,
         {"Microsoft Edge WebView2 Runtime is missing", "https://developer.microsoft.com/microsoft-edge/webview2/"}},
        // No loader beside the program: a broken installation.
        {"no loader", false, {"WebView2Loader.dll is missing", "Reinstall Ravo Desktop Client"}},
    };
    const state::AppPaths paths = profile_paths();
    ProfileCleanup cleanup{paths};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_profile(paths);
        test::ScratchDir scratch;
        const fs::path exe = scratch / L"ravo-desktop-client.exe";
        fs::copy_file(fs::path(test::desktop_client_program()), exe);
        if (c.with_loader) fs::copy_file(fs::path(test::webview2_loader_dll()), scratch / L"WebView2Loader.dll");

        Program program(exe);
        ASSERT_TRUE(program.started()) << platform::windows::last_error().display();
        std::optional<Box> box = program.wait_for_box(std::chrono::seconds(60));
        ASSERT_TRUE(box) << "no message box titled \"Ravo Desktop Client\" was shown";
        for (const auto& part : c.message_holds) EXPECT_NE(box->text.find(part), std::string::npos) << box->text;
        // The box waits for the user: the program has not ended yet.
        EXPECT_FALSE(program.wait_for_exit(std::chrono::seconds(1)));
        // One box only.
        EXPECT_EQ(boxes_of(program.pid()).size(), 1u);

        // The same text is the activity log's line, written before the box.
        const std::string log = read_file(paths.logs_dir / "latest.log");
        EXPECT_NE(log.find(" " + box->text + "\n"), std::string::npos) << "the log: " << log;

        press_ok(box->window);
        EXPECT_EQ(program.wait_for_exit(std::chrono::seconds(20)), std::optional<DWORD>(1));
        // The folders of any start are made; the browser profile never was.
        for (const fs::path& dir : {paths.config_dir, paths.data_dir, paths.logs_dir, paths.secrets_dir})
            EXPECT_TRUE(fs::is_directory(dir)) << dir;
        EXPECT_FALSE(fs::exists(paths.data_dir / "WebView2"));
        EXPECT_FALSE(fs::exists(scratch / L"ravo-desktop-client.exe.WebView2"));
    }
}

}  // namespace
}  // namespace ravo
