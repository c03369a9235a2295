#include "shell/win32/tray.h"

#include <windowsx.h>

#include <algorithm>
#include <cwchar>
#include <string>

#include <fmt/format.h>

#include "platform/windows/win32.h"

namespace ravo::shell {
namespace {

using platform::windows::widen;

constexpr const wchar_t* tray_class = L"RavoTrayWindow";
constexpr UINT tray_message = WM_APP + 2;
constexpr UINT tray_icon_id = 1;
constexpr int program_icon_resource = 1;

// Explorer broadcasts it when the taskbar is (re-)created; icons must then
// be added again.
const UINT taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");

template <std::size_t N>
void copy_text(wchar_t (&field)[N], std::wstring_view text) {
    std::size_t count = std::min(text.size(), N - 1);
    std::wmemcpy(field, text.data(), count);
    field[count] = L'\0';
}


// A 32-bit icon of the image: top-down BGRA pixels with their alpha, and
// an empty mask.
HICON icon_of(const RgbaImage& image) {
    BITMAPV5HEADER header{};
    header.bV5Size = sizeof header;
    header.bV5Width = static_cast<LONG>(image.width);
    header.bV5Height = -static_cast<LONG>(image.height);
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_BITFIELDS;
    header.bV5RedMask = 0x00FF0000;
    header.bV5GreenMask = 0x0000FF00;
    header.bV5BlueMask = 0x000000FF;
    header.bV5AlphaMask = 0xFF000000;
    void* bits = nullptr;
    HDC screen = GetDC(nullptr);
    HBITMAP color = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
    ReleaseDC(nullptr, screen);
    if (!color) return nullptr;
    auto* out = static_cast<unsigned char*>(bits);
    const auto* in = reinterpret_cast<const unsigned char*>(image.rgba.data());
    for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
        out[i] = in[i + 2];
        out[i + 1] = in[i + 1];
        out[i + 2] = in[i];
        out[i + 3] = in[i + 3];
    }
    HBITMAP mask = CreateBitmap(static_cast<int>(image.width), static_cast<int>(image.height), 1, 1, nullptr);
    ICONINFO info{};
    info.fIcon = TRUE;
    info.hbmColor = color;
    info.hbmMask = mask;
    HICON icon = mask ? CreateIconIndirect(&info) : nullptr;
    DeleteObject(color);
    if (mask) DeleteObject(mask);
    return icon;
}

}  // namespace

HICON load_program_icon(int width, int height, const std::optional<RgbaImage>& pixels) {
    auto icon = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(program_icon_resource),
                                              IMAGE_ICON, width, height, LR_DEFAULTCOLOR));
    if (!icon && pixels && pixels->rgba.size() == std::size_t{pixels->width} * pixels->height * 4) icon = icon_of(*pixels);
    return icon;
}


Result<std::unique_ptr<Tray>> Tray::create(const TraySpec& spec, std::function<void(std::string_view id)> on_menu) {
    std::unique_ptr<Tray> tray(new Tray());
    tray->tooltip_ = widen(spec.tooltip);
    tray->menu_on_left_click_ = spec.menu_on_left_click;
    tray->on_menu_ = std::move(on_menu);

    tray->menu_ = CreatePopupMenu();
    if (!tray->menu_) return fail(ErrorKind::shell, "tray menu could not be created");
    for (const auto& item : spec.menu) {
        tray->item_ids_.push_back(item.id);
        auto command = static_cast<UINT_PTR>(tray->item_ids_.size());
        if (!AppendMenuW(tray->menu_, MF_STRING, command, widen(item.text).c_str()))
            return fail(ErrorKind::shell, fmt::format("tray menu item {} could not be created", item.id));
    }
    // The context's icon is the program's icon resource, which comes at
    // the size the notification area draws.
    if (spec.icon)
        tray->icon_ = load_program_icon(GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), spec.icon);

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = window_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = tray_class;
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return fail(ErrorKind::shell, "tray icon could not be created");
    // A top-level window that is never shown: message-only windows miss the
    // taskbar's broadcast.
    tray->window_ = CreateWindowExW(WS_EX_TOOLWINDOW, tray_class, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                    wc.hInstance, tray.get());
    if (!tray->window_) return fail(ErrorKind::shell, "tray icon could not be created");
    tray->add_icon();
    return tray;
}

Tray::~Tray() {
    if (window_) {
        NOTIFYICONDATAW data = icon_data();
        Shell_NotifyIconW(NIM_DELETE, &data);
        SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
        DestroyWindow(window_);
    }
    if (menu_) DestroyMenu(menu_);
    if (icon_) DestroyIcon(icon_);
}

NOTIFYICONDATAW Tray::icon_data() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window_;
    data.uID = tray_icon_id;
    return data;
}

void Tray::add_icon() {
    NOTIFYICONDATAW data = icon_data();
    data.uFlags = NIF_MESSAGE | NIF_TIP | NIF_SHOWTIP | (icon_ ? NIF_ICON : 0);
    data.uCallbackMessage = tray_message;
    data.hIcon = icon_;
    copy_text(data.szTip, tooltip_);
    // No taskbar yet: the icon comes with its "TaskbarCreated".
    if (!Shell_NotifyIconW(NIM_ADD, &data)) return;
    data.uVersion = NOTIFYICON_VERSION_4;
    Shell_NotifyIconW(NIM_SETVERSION, &data);
}

Result<void> Tray::show_balloon(std::string_view title, std::string_view body) {
    NOTIFYICONDATAW data = icon_data();
    data.uFlags = NIF_INFO;
    data.dwInfoFlags = NIIF_NONE;
    copy_text(data.szInfoTitle, widen(title));
    copy_text(data.szInfo, widen(body));
    if (!Shell_NotifyIconW(NIM_MODIFY, &data)) return fail(ErrorKind::shell, "the tray balloon was not shown");
    return {};
}

void Tray::show_menu(POINT anchor) {
    // The menu closes when the user clicks elsewhere only if our window is
    // in the foreground; the null message after it lets it close at once.
    SetForegroundWindow(window_);
    UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
    auto command = static_cast<std::size_t>(TrackPopupMenuEx(
        menu_, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN | align, anchor.x, anchor.y, window_,
        nullptr));
    PostMessageW(window_, WM_NULL, 0, 0);
    if (command >= 1 && command <= item_ids_.size() && on_menu_) {
        std::string id = item_ids_[command - 1];
        on_menu_(id);
    }
}

LRESULT CALLBACK Tray::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        return DefWindowProcW(window, message, wparam, lparam);
    }
    auto* tray = reinterpret_cast<Tray*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!tray) return DefWindowProcW(window, message, wparam, lparam);
    if (message == taskbar_created) {
        tray->add_icon();
        return 0;
    }
    if (message == tray_message) {
        // Version 4: the event in the low word of lParam, the anchor point
        // in wParam. A right click ends in WM_CONTEXTMENU, a left click in
        // NIN_SELECT, the keyboard in NIN_KEYSELECT; their button-up
        // messages come first and are left alone, so the menu opens once.
        POINT anchor{GET_X_LPARAM(wparam), GET_Y_LPARAM(wparam)};
        switch (LOWORD(lparam)) {
            case WM_CONTEXTMENU:
            case NIN_KEYSELECT:
                tray->show_menu(anchor);
                break;
            case NIN_SELECT:
                if (tray->menu_on_left_click_) tray->show_menu(anchor);
                break;
            default:
                break;
        }
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace ravo::shell
