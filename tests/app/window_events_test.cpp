/*
 * Drives handle_window_event and the tray menu built by setup_app through FakeShell and
 * FakeWindow, which count each call, record notifications, the tray spec and its menu handler, and
 * can be told to fail. A close request is handled in one of three ways: it goes ahead, it is
 * vetoed with the window hidden to tray plus a log line and a notification, or, with no tray host,
 * it is vetoed with the window minimized. The setting is read from config.json in a fresh
 * test::Profile. The tray tests call the handler that create_tray captured, so setup_app must run
 * before tray_handler is used.
 */
#include "app/window_events.h"

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/setup.h"
#include "state/settings.h"
#include "test_support/profile.h"

namespace ravo::app {
namespace {

// Counts every call. show and hide change visible only when their configured error is unset, so a
// failed hide leaves the window visible. That lets a test tell a vetoed close apart from one that
// actually hid the window.
struct FakeWindow final : shell::Window {
    bool visible = true;
    int shows = 0, hides = 0, focuses = 0;
    std::optional<std::string> hide_error, show_error;
    std::string_view label() const override { return "main"; }
    Result<void> show() override {
        ++shows;
        if (show_error) return fail(ErrorKind::shell, *show_error);
        visible = true;
        return {};
    }
    Result<void> hide() override {
        ++hides;
        if (hide_error) return fail(ErrorKind::shell, *hide_error);
        visible = false;
        return {};
    }
    Result<void> set_focus() override {
        ++focuses;
        return {};
    }
    int minimizes = 0;
    Result<void> minimize() override {
        ++minimizes;
        return {};
    }
};

// Hands out main only for the label "main" while has_window is set. Any other label, or has_window
// false, yields null, which is how the tray tests model a missing window.
struct FakeShell final : shell::ShellHandle {
    FakeWindow main;
    bool has_window = true;
    std::vector<std::pair<std::string, std::string>> notifications;
    bool notifications_fail = false;
    std::optional<int> exit_code;
    std::optional<shell::TraySpec> tray;
    std::function<void(std::string_view)> tray_handler;
    bool tray_fails = false;

    shell::Window* window(std::string_view label) override { return has_window && label == "main" ? &main : nullptr; }
    Result<void> create_tray(shell::TraySpec spec, std::function<void(std::string_view)> on_menu) override {
        if (tray_fails) return fail(ErrorKind::shell, "no tray");
        tray = std::move(spec);
        tray_handler = std::move(on_menu);
        return {};
    }
    // The notification is recorded before the failure check, so the list shows what was attempted
    // even when notifications_fail is set.
    Result<void> show_notification(std::string_view title, std::string_view body) override {
        notifications.emplace_back(title, body);
        if (notifications_fail) return fail(ErrorKind::shell, "no notification service");
        return {};
    }
    // Only records the code; tests read exit_code to see whether quit was reached.
    void exit(int code) override { exit_code = code; }
    bool tray_host = true;
    // False models a desktop with no tray area, where hiding would leave no way back to the
    // window.
    bool tray_shown() override { return tray_host; }
};

// Copies the in-memory runtime log and drops everything up to and including the first space. A
// line with no space keeps its whole text, since npos + 1 wraps to 0.
std::vector<std::string> log_messages(const test::Profile& p) {
    auto lines = p.managed->with_runtime([](state::RuntimeData& r) { return r.logs; });
    for (auto& line : lines) line = line.substr(line.find(' ') + 1);  // drop the time stamp
    return lines;
}

// The whole of latest.log as one string, or empty if it cannot be opened; the on-disk counterpart
// of log_messages.
std::string latest_log(const test::Profile& p) {
    std::ifstream in(p.paths.logs_dir / "latest.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Goes through load and save so the handler later reads the value from config.json. The ASSERT_*
// calls only return from this helper, not from the calling test.
void set_close_to_tray(const test::Profile& p, bool on) {
    auto config = state::load_config(p.paths);
    ASSERT_TRUE(config);
    config->close_to_tray_on_exit = on;
    ASSERT_TRUE(state::save_config(p.paths, *config));
}

// Always passes shell.main as the window the event belongs to.
void close(const test::Profile& p, FakeShell& shell, shell::WindowEvent& event) {
    handle_window_event(p.app, shell.main, event, shell);
}

TEST(WindowEvents, CloseToTrayHidesLogsAndNotifiesEveryTime) {
    test::Profile p;  // no config.json yet: the defaults have close-to-tray on
    FakeShell shell;
    // Three rounds show the notice is not one-shot: every close logs and notifies again.
    for (int i = 0; i < 3; ++i) {
        shell::WindowEvent event(shell::WindowEventKind::close_requested);
        close(p, shell, event);
        EXPECT_TRUE(event.close_prevented());
        EXPECT_FALSE(shell.main.visible);
        shell.main.visible = true;  // reopened from the tray
    }
    EXPECT_EQ(log_messages(p), std::vector<std::string>(3, "Main window hidden to tray"));
    // In the file copy the time stamp ends in Z, followed by the same message and a newline.
    EXPECT_NE(latest_log(p).find("Z Main window hidden to tray\n"), std::string::npos);
    ASSERT_EQ(shell.notifications.size(), 3u);
    EXPECT_EQ(shell.notifications[0].first, "Ravo is still running");
    EXPECT_EQ(shell.notifications[0].second,
              "Ravo was sent to the tray. Reopen it from the tray icon, or quit from the tray menu.");
}

TEST(WindowEvents, WithoutATrayHostTheWindowIsMinimizedNotHidden) {
    // Hidden with no tray icon shown, the running client could never be
    // reached again.
    test::Profile p;
    FakeShell shell;
    shell.tray_host = false;
    shell::WindowEvent event(shell::WindowEventKind::close_requested);
    close(p, shell, event);
    EXPECT_TRUE(event.close_prevented());
    EXPECT_TRUE(shell.main.visible);
    EXPECT_EQ(shell.main.hides, 0);
    // Exactly one minimize and no hide. No notification goes out, since nothing went to the tray.
    EXPECT_EQ(shell.main.minimizes, 1);
    EXPECT_TRUE(shell.notifications.empty());
    EXPECT_EQ(log_messages(p), std::vector<std::string>{
                                   "No system tray is available; main window minimized instead of hidden to tray"});
}

TEST(WindowEvents, CloseToTrayOffLetsTheCloseGoAhead) {
    test::Profile p;
    set_close_to_tray(p, false);
    FakeShell shell;
    shell::WindowEvent event(shell::WindowEventKind::close_requested);
    close(p, shell, event);
    // With the setting off the event is left untouched: no veto, no hide, no log line, no
    // notification.
    EXPECT_FALSE(event.close_prevented());
    EXPECT_EQ(shell.main.hides, 0);
    EXPECT_TRUE(log_messages(p).empty());
    EXPECT_TRUE(shell.notifications.empty());
}

TEST(WindowEvents, UnreadableSettingsCountAsCloseToTray) {
    test::Profile p;
    set_close_to_tray(p, false);
    { std::ofstream(p.paths.config_file) << "{ not json"; }
    FakeShell shell;
    shell::WindowEvent event(shell::WindowEventKind::close_requested);
    close(p, shell, event);
    // The file first held the option turned off, then broken JSON; unreadable settings fall back
    // to hiding, as the defaults do.
    EXPECT_TRUE(event.close_prevented());
    EXPECT_FALSE(shell.main.visible);
    EXPECT_EQ(log_messages(p), std::vector<std::string>{"Main window hidden to tray"});
}

TEST(WindowEvents, FailedHideKeepsTheCloseVetoedAndShowsNoNotification) {
    test::Profile p;
    FakeShell shell;
    shell.main.hide_error = "window is gone";
    shell::WindowEvent event(shell::WindowEventKind::close_requested);
    close(p, shell, event);
    // The veto holds even though hiding failed, so the window neither closes nor hides. The
    // shell's error text is appended to the log message.
    EXPECT_TRUE(event.close_prevented());
    EXPECT_TRUE(shell.main.visible);
    EXPECT_EQ(log_messages(p), std::vector<std::string>{"Failed to hide window to tray: window is gone"});
    EXPECT_TRUE(shell.notifications.empty());
}

TEST(WindowEvents, FailedNotificationIsIgnored) {
    test::Profile p;
    FakeShell shell;
    shell.notifications_fail = true;
    shell::WindowEvent event(shell::WindowEventKind::close_requested);
    close(p, shell, event);
    EXPECT_TRUE(event.close_prevented());
    EXPECT_FALSE(shell.main.visible);
    // Only the hide is logged. The failed notification adds no line and does not undo the veto.
    EXPECT_EQ(log_messages(p), std::vector<std::string>{"Main window hidden to tray"});
}

TEST(WindowEvents, OtherEventsAreIgnored) {
    test::Profile p;
    FakeShell shell;
    // Only close_requested is acted on; destroyed is ignored like the focus events.
    for (auto kind : {shell::WindowEventKind::focused, shell::WindowEventKind::unfocused,
                      shell::WindowEventKind::destroyed}) {
        shell::WindowEvent event(kind);
        close(p, shell, event);
        EXPECT_FALSE(event.close_prevented());
    }
    EXPECT_EQ(shell.main.hides, 0);
    EXPECT_TRUE(log_messages(p).empty());
    // Nothing read the settings either: no config.json was created.
    EXPECT_FALSE(std::filesystem::exists(p.paths.config_file));
}

TEST(Tray, SetupBuildsTheFourItemMenuAndEveryItemActs) {
    test::Profile p;
    FakeShell shell;
    // The callback setup_app gives create_tray is what tray_handler holds below, so this must
    // succeed before any item is triggered.
    ASSERT_TRUE(setup_app(p.app, shell, std::nullopt));
    ASSERT_TRUE(shell.tray);
    EXPECT_EQ(shell.tray->id, "ravo-tray");
    EXPECT_EQ(shell.tray->tooltip, "Ravo Desktop Client");
    EXPECT_TRUE(shell.tray->menu_on_left_click);
    EXPECT_FALSE(shell.tray->icon);  // a context without an icon: none set
    std::vector<std::pair<std::string, std::string>> items;
    for (const auto& item : shell.tray->menu) items.emplace_back(item.id, item.text);
    EXPECT_EQ(items, (std::vector<std::pair<std::string, std::string>>{{"open", "Open Ravo"},
                                                                       {"start_watcher", "Start Auto Renderer"},
                                                                       {"stop_watcher", "Stop Auto Renderer"},
                                                                       {"quit", "Quit"}}));

    // Hidden first so that "open" can be seen to show the window and then focus it.
    shell.main.visible = false;
    shell.tray_handler("open");
    EXPECT_TRUE(shell.main.visible);
    EXPECT_EQ(shell.main.focuses, 1);

    // Ids are exact: none of these does anything.
    for (const char* id : {"Open", "QUIT", "", "open "}) shell.tray_handler(id);
    // Still one show, and no exit: the near-miss ids above did nothing.
    EXPECT_EQ(shell.main.shows, 1);
    EXPECT_FALSE(shell.exit_code);

    // The watcher items are only checked not to exit; their other effects are not asserted here.
    shell.tray_handler("start_watcher");
    shell.tray_handler("stop_watcher");
    EXPECT_FALSE(shell.exit_code);
    shell.tray_handler("quit");
    // quit asks the shell to exit with code 0.
    EXPECT_EQ(shell.exit_code, 0);
}

TEST(Tray, OpenTriesTheFocusEvenWhenShowFailsAndIgnoresAMissingWindow) {
    test::Profile p;
    FakeShell shell;
    shell.main.show_error = "cannot show";
    // show fails, yet set_focus is still attempted afterwards.
    handle_tray_menu_event(p.app, shell, "open");
    EXPECT_EQ(shell.main.shows, 1);
    EXPECT_EQ(shell.main.focuses, 1);

    shell.has_window = false;
    // With no window, "open" makes no further show call and raises nothing.
    handle_tray_menu_event(p.app, shell, "open");
    EXPECT_EQ(shell.main.shows, 1);
}

TEST(Tray, SetupFailsWhenTheTrayCannotBeCreated) {
    test::Profile p;
    FakeShell shell;
    shell.tray_fails = true;
    EXPECT_FALSE(setup_app(p.app, shell, std::nullopt));
}

TEST(Tray, IconIsTheDefaultWindowIconWhenThereIsOne) {
    static const char pixels[4] = {1, 2, 3, 4};
    // Width 1, height 1 and four bytes: one RGBA pixel.
    auto spec = tray_spec(shell::RgbaImage{1, 1, std::string_view(pixels, 4)});
    ASSERT_TRUE(spec.icon);
    // Same data pointer: the spec refers to the caller's pixel bytes rather than a copy of them.
    EXPECT_EQ(spec.icon->rgba.data(), pixels);
}

}  // namespace
}  // namespace ravo::app
