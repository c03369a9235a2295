#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/embedded.h"
#include "support/result.h"

namespace ravo::shell {

// A window of the application. Called on the shell's main thread only.
class Window {
public:
    virtual ~Window() = default;
    virtual std::string_view label() const = 0;
    virtual Result<void> show() = 0;
    virtual Result<void> hide() = 0;
    virtual Result<void> set_focus() = 0;
    // Iconifies the window; it stays on the taskbar. A back end that never
    // needs it refuses.
    virtual Result<void> minimize() { return fail(ErrorKind::shell, "minimizing is not supported"); }
};

enum class WindowEventKind : unsigned char { close_requested, focused, unfocused, destroyed };

// A window event as the window-event hook sees it. Only a close request
// can be vetoed.
class WindowEvent {
public:
    explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
    WindowEventKind kind() const { return kind_; }
    void prevent_close() { close_prevented_ = true; }
    bool close_prevented() const { return close_prevented_; }

private:
    WindowEventKind kind_;
    bool close_prevented_ = false;
};

struct TrayMenuItem {
    std::string id;
    std::string text;
};

struct TraySpec {
    std::string id;
    std::string tooltip;
    std::vector<TrayMenuItem> menu;
    bool menu_on_left_click = true;
    std::optional<RgbaImage> icon;
};

// What the application's hooks reach of the shell. Called on its main
// thread only.
class ShellHandle {
public:
    virtual ~ShellHandle() = default;
    // Null when no window has that label.
    virtual Window* window(std::string_view label) = 0;
    // The tray icon stays for the life of the process; `on_menu` gets the
    // id of the chosen item.
    virtual Result<void> create_tray(TraySpec spec, std::function<void(std::string_view id)> on_menu) = 0;
    virtual Result<void> show_notification(std::string_view title, std::string_view body) = 0;
    // Whether something shows the tray icon (a tray host of the desktop),
    // asked afresh on each call. May block briefly.
    virtual bool tray_shown() = 0;
    // Ends the event loop; the process then exits with `code`.
    virtual void exit(int code) = 0;
};

}  // namespace ravo::shell
