#pragma once

#include <functional>
#include <optional>
#include <memory>
#include <string_view>
#include <vector>

#include <windows.h>

#include "shell/window.h"
#include "support/result.h"

namespace ravo::shell {

// The program's icon resource (the icon of every window of ours) at the
// given size; when the system cannot load it, `pixels` (the same picture)
// as an icon; null when neither works.
HICON load_program_icon(int width, int height, const std::optional<RgbaImage>& pixels);

// The notification-area icon with its menu (Shell_NotifyIconW, version 4),
// owned by a hidden window of its own that receives the icon's messages and
// the taskbar's re-creation. Without a taskbar the icon is simply not shown
// until one appears. Main thread only.
class Tray {
public:
    static Result<std::unique_ptr<Tray>> create(const TraySpec& spec, std::function<void(std::string_view id)> on_menu);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // A balloon from the icon; nothing but the title and the text set.
    Result<void> show_balloon(std::string_view title, std::string_view body);

private:
    Tray() = default;
    static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    NOTIFYICONDATAW icon_data() const;
    void add_icon();
    void show_menu(POINT anchor);

    HWND window_ = nullptr;
    HMENU menu_ = nullptr;
    HICON icon_ = nullptr;
    std::wstring tooltip_;
    std::vector<std::string> item_ids_;  // command id i + 1 is item i
    bool menu_on_left_click_ = true;
    std::function<void(std::string_view)> on_menu_;
};

}  // namespace ravo::shell
