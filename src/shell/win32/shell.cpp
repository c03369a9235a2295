/*
 * Runs the Windows shell: `run` loads the WebView2 loader that sits beside the executable, checks
 * that a runtime is installed, starts the main queue, creates the single main window and then runs
 * the message loop. The web view is created in two asynchronous steps, environment then
 * controller, whose completions arrive through that loop and end in `configure_view` and the first
 * navigation. Pages are served from the context's assets for requests under `app_origin`,
 * navigation is kept inside that origin, and page messages go to the `Bridge`, whose replies, like
 * the sink's events, are posted back through `MainQueue` to `PageChannel`. Destroying the window
 * posts the quit message that ends `run`.
 */
#include "shell/shell.h"

#include <windows.h>
#include <objbase.h>
#include <shlwapi.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <WebView2.h>
#include <fmt/format.h>

#include "platform/browser.h"
#include "platform/windows/win32.h"
#include "shell/relay.h"
#include "shell/win32/main_queue.h"
#include "shell/win32/tray.h"

namespace ravo::shell {
namespace {

using platform::windows::narrow;
using platform::windows::widen;

constexpr const wchar_t* window_class = L"RavoMainWindow";
constexpr const wchar_t* loader_file = L"WebView2Loader.dll";
constexpr const wchar_t* message_box_title = L"Ravo Desktop Client";
// Sizes in the window config are logical pixels at this DPI (96), scaled to each monitor's DPI by
// `scaled`.
constexpr int logical_dpi = USER_DEFAULT_SCREEN_DPI;
// The same style is used to create the window and to compute its frame in `outer_size`, so the two
// agree.
constexpr DWORD window_style = WS_OVERLAPPEDWINDOW;
constexpr DWORD window_ex_style = 0;

constexpr std::string_view runtime_missing_text =
    "Ravo Desktop Client cannot start: the Microsoft Edge WebView2 Runtime is missing on this PC. "
    "Get it from https://developer.microsoft.com/microsoft-edge/webview2/ (the Evergreen Runtime), "
    "install it, then start Ravo Desktop Client again.";
constexpr std::string_view loader_missing_text =
    "Ravo Desktop Client cannot start: WebView2Loader.dll is missing beside the program, or damaged. "
    "Reinstall Ravo Desktop Client.";

// The slash after the origin is required, so a longer host whose name merely begins with the
// origin's text does not match.
bool is_own_uri(std::string_view uri) { return uri.starts_with(fmt::format("{}/", app_origin)); }

// Links the page may hand to the system browser; other schemes could start
// arbitrary handlers, so they are dropped.
bool is_external_link(std::string_view uri) {
    return uri.starts_with("https://") || uri.starts_with("http://") || uri.starts_with("mailto:");
}

void open_in_browser(const std::string& uri) {
    if (auto opened = platform::browser()->open_url(uri); !opened)
        OutputDebugStringW(widen(fmt::format("opening {} in the browser: {}", uri, opened.error().display())).c_str());
}

// The path part of one of our own URIs: no origin, query or fragment.
std::string own_path(std::string_view uri) {
    // Callers check `is_own_uri` first, so `uri` starts with the origin. For origin +
    // "/a/b.js?v=1#top" the result is "/a/b.js"; the leading slash is kept.
    std::string_view path = uri.substr(app_origin.size());
    path = path.substr(0, path.find_first_of("?#"));
    return std::string(path);
}

// A string the runtime allocated (CoTaskMemAlloc), as UTF-8; freed here.
std::string take_text(LPWSTR text) {
    // A null string yields an empty result; CoTaskMemFree accepts null.
    std::string out = text ? narrow(text) : std::string();
    CoTaskMemFree(text);
    return out;
}

// Eight uppercase hex digits with a prefix, e.g. E_FAIL becomes "0x80004005".
std::string hresult_text(HRESULT code) { return fmt::format("0x{:08X}", static_cast<unsigned long>(code)); }

// One owned reference to a COM object.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    // The source is left empty, so only one of the two releases the reference.
    ComPtr(ComPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ~ComPtr() { reset(); }

    T* get() const { return ptr_; }
    T* operator->() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }
    // For an out parameter; drops the old reference first.
    T** put() {
        // Without the reset, a callee writing through the pointer would overwrite, and leak, a
        // reference still held.
        reset();
        return &ptr_;
    }
    // Takes a new reference to `ptr`.
    void share(T* ptr) {
        // AddRef comes before `reset`, so sharing the pointer already held never lets its count
        // touch zero in between.
        if (ptr) ptr->AddRef();
        reset();
        ptr_ = ptr;
    }
    void reset() {
        if (ptr_) ptr_->Release();
        ptr_ = nullptr;
    }

private:
    T* ptr_ = nullptr;
};

// A completion or event handler of ours: IUnknown done by hand (the
// handler's own IID and IUnknown), counted references, one Invoke.
template <class Interface, class A, class B>
class Handler final : public Interface {
public:
    Handler(const IID& iid, std::function<HRESULT(A, B)> fn) : iid_(iid), fn_(std::move(fn)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        // Only IUnknown and the handler's own IID are answered; the pointer handed out carries a
        // new reference.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
            *out = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // The count is atomic, so AddRef and Release stay correct from any thread.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --refs_;
        // The destructor is private, so reaching zero here is the only way a handler is destroyed.
        if (left == 0) delete this;
        return left;
    }
    // The callback's HRESULT is returned to the runtime unchanged.
    HRESULT STDMETHODCALLTYPE Invoke(A a, B b) override { return fn_(a, b); }

private:
    ~Handler() = default;
    const IID& iid_;
    std::function<HRESULT(A, B)> fn_;
    // Starts at 1: the reference the creating `ComPtr` holds.
    std::atomic<ULONG> refs_{1};
};

// A new handler holding one reference, which the caller releases once the
// runtime has its own.
template <class Interface, class A, class B>
ComPtr<Interface> make_handler(const IID& iid, std::function<HRESULT(A, B)> fn) {
    ComPtr<Interface> handler;
    *handler.put() = new Handler<Interface, A, B>(iid, std::move(fn));
    return handler;
}

// Registers `fn` for one event of the view, which keeps the handler for
// the view's life.
template <class HandlerInterface, class Args, class Register>
void subscribe(ICoreWebView2* view, Register add, const IID& iid, std::function<void(Args*)> fn) {
    // The token is not kept, so the handler is never removed from the view.
    EventRegistrationToken token{};
    // The sender argument is dropped and the runtime always gets S_OK.
    auto handler = make_handler<HandlerInterface, ICoreWebView2*, Args*>(iid, [fn = std::move(fn)](ICoreWebView2*, Args* args) {
        fn(args);
        return S_OK;
    });
    (view->*add)(handler.get(), &token);
}

using GetVersionFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);
using CreateEnvironmentFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                      ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

// The loader shipped beside the executable, loaded by its full path (never
// from the search path), and its two entry points.
struct Loader {
    HMODULE module = nullptr;
    GetVersionFn get_version = nullptr;
    CreateEnvironmentFn create_environment = nullptr;
};

std::filesystem::path executable_folder() {
    std::wstring path(MAX_PATH, L'\0');
    // When the buffer is too small the name is cut to the buffer's size, so a length equal to the
    // size means try again with twice the room: 260, 520, 1040 and so on.
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        // Zero means the call failed; an empty folder is returned.
        if (length == 0) return {};
        if (length < path.size()) {
            path.resize(length);
            return std::filesystem::path(path).parent_path();
        }
        path.resize(path.size() * 2);
    }
}

std::optional<Loader> load_loader() {
    std::filesystem::path path = executable_folder() / loader_file;
    // The loader's own dependencies are looked up beside it and in the
    // system folder, not in the current directory.
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    // A missing or unloadable file; `run` reports it with `loader_missing_text`.
    if (!module) return std::nullopt;
    Loader loader{module,
                  reinterpret_cast<GetVersionFn>(
                      reinterpret_cast<void*>(GetProcAddress(module, "GetAvailableCoreWebView2BrowserVersionString"))),
                  reinterpret_cast<CreateEnvironmentFn>(
                      reinterpret_cast<void*>(GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions")))};
    // Both entry points are required; otherwise the module is released and the loader counts as
    // missing.
    if (!loader.get_version || !loader.create_environment) {
        FreeLibrary(module);
        return std::nullopt;
    }
    return loader;
}

// Whether a WebView2 runtime is installed that the loader can start.
bool runtime_available(const Loader& loader) {
    LPWSTR version = nullptr;
    // A null browser folder asks about an installed runtime.
    HRESULT result = loader.get_version(nullptr, &version);
    // An empty version string counts as no runtime, the same as a failed call.
    bool available = SUCCEEDED(result) && version && version[0] != L'\0';
    // Freed on every path; null is accepted.
    CoTaskMemFree(version);
    return available;
}

// Rounded to the nearest pixel, e.g. 800 logical pixels at 144 DPI give 800 × 144 / 96 = 1200.
int scaled(int logical, UINT dpi) { return MulDiv(logical, static_cast<int>(dpi), logical_dpi); }

// The outer size of a window whose client area is `width` x `height`
// logical pixels, at `dpi`.
SIZE outer_size(int width, int height, UINT dpi) {
    RECT rect{0, 0, scaled(width, dpi), scaled(height, dpi)};
    // Adds the border and caption for the given style at that DPI, with no menu (FALSE); the
    // result is the client size plus the frame.
    AdjustWindowRectExForDpi(&rect, window_style, FALSE, window_ex_style, dpi);
    return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}

std::string json_bool(bool value) { return value ? "true" : "false"; }

// The page side of the shell: the bridge protocol and the view it talks
// to. Main thread only; the event sink and the replies reach it through
// the main queue.
struct PageChannel {
    std::unique_ptr<Bridge> bridge;
    ComPtr<ICoreWebView2> view;

    // The current source is read on every call, so a message queued while our page was loaded is
    // dropped if the view has since left it.
    bool page_is_own() const {
        LPWSTR source = nullptr;
        if (!view || FAILED(view->get_Source(&source))) return false;
        return is_own_uri(take_text(source));
    }

    void deliver(const std::string& message) {
        // Messages are sent as strings, which the page receives as text.
        if (view && page_is_own()) view->PostWebMessageAsString(widen(message).c_str());
    }

    void emit(std::string_view event, std::string_view payload) {
        if (!bridge || !view || !page_is_own()) return;
        // Each message the bridge produces for the event is delivered separately, in order.
        for (const auto& message : bridge->event_messages(event, payload)) deliver(message);
    }
};

class Win32EventSink final : public EventSink {
public:
    Win32EventSink(std::shared_ptr<MainQueue> queue, std::weak_ptr<PageChannel> channel)
        : queue_(std::move(queue)), channel_(std::move(channel)) {}
    // May be called on any thread; the event is copied into an owned string because the view need
    // not outlive the call, and the real work happens on the main thread.
    void emit(std::string_view event, std::string payload_json) override {
        queue_->post([channel = channel_, event = std::string(event), payload = std::move(payload_json)] {
            // The channel is held weakly, so a task that runs after the shell's `Impl` is gone
            // does nothing.
            if (auto c = channel.lock()) c->emit(event, payload);
        });
    }

private:
    std::shared_ptr<MainQueue> queue_;
    std::weak_ptr<PageChannel> channel_;
};

}  // namespace

class MainWindow final : public Window {
public:
    MainWindow(std::string label, HWND window) : label_(std::move(label)), window_(window) {}
    std::string_view label() const override { return label_; }
    Result<void> show() override {
        // After `forget` the handle is null, so every call fails instead of touching a destroyed
        // window.
        if (!window_) return fail(ErrorKind::shell, "the window is gone");
        ShowWindow(window_, SW_SHOW);
        return {};
    }
    Result<void> hide() override {
        if (!window_) return fail(ErrorKind::shell, "the window is gone");
        ShowWindow(window_, SW_HIDE);
        return {};
    }
    Result<void> set_focus() override {
        if (!window_) return fail(ErrorKind::shell, "the window is gone");
        // A hidden window cannot take the foreground, so focusing it is refused.
        if (!IsWindowVisible(window_)) return fail(ErrorKind::shell, "the window is not shown");
        SetForegroundWindow(window_);
        SetFocus(window_);
        return {};
    }

    HWND handle() const { return window_; }
    // Called at WM_DESTROY so the wrapper stops using the handle.
    void forget() { window_ = nullptr; }

private:
    std::string label_;
    HWND window_;
};

struct Shell::Impl {
    std::shared_ptr<MainQueue> queue = std::make_shared<MainQueue>();
    std::shared_ptr<PageChannel> channel = std::make_shared<PageChannel>();
    // The sink shares the queue but holds the channel weakly, so it can outlive the `Impl` without
    // keeping the page alive.
    std::shared_ptr<Win32EventSink> sink = std::make_shared<Win32EventSink>(queue, channel);
    std::function<void(Window&, WindowEvent&)> window_hook;
    std::function<Result<void>(ShellHandle&)> setup_hook;
    std::function<void(std::string_view)> log_hook;
    OwnCommandHandler command_handler;
    std::filesystem::path engine_data_dir;
    bool notifications = false;

    std::unique_ptr<AppContext> context;
    std::unique_ptr<MainWindow> main_window;
    // Points into `context`, set by `create_main_window` before the window is created and read for
    // the minimum size and the page to load.
    const WindowConfig* window_config = nullptr;
    std::unique_ptr<Tray> tray;
    Loader loader;
    ComPtr<ICoreWebView2Environment> environment;
    ComPtr<ICoreWebView2Controller> controller;
    // Returned by `run`; also passed to PostQuitMessage when the window is destroyed, so `exit`
    // and `report_fatal` set it first.
    int exit_code = 0;
    // True only while the message loop runs (set just before the setup hook), which decides
    // whether `report_fatal` posts a quit.
    bool running = false;

    void send_window_event(WindowEvent& event) {
        if (window_hook && main_window) window_hook(*main_window, event);
    }
    void log(std::string_view line) {
        if (log_hook) log_hook(line);
    }
    // A failure the user must see: the log line, one message box, and the
    // program ends with exit code 1.
    void report_fatal(std::string_view text);

    Result<void> create_main_window(const WindowConfig& config);
    LRESULT on_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    void fit_webview();
    Result<void> start_webview();
    void on_environment(HRESULT result, ICoreWebView2Environment* created);
    void on_controller(HRESULT result, ICoreWebView2Controller* created);
    void configure_view(ICoreWebView2* view);
    void serve(ICoreWebView2WebResourceRequestedEventArgs* args);
    void on_navigation(ICoreWebView2NavigationStartingEventArgs* args);
    void on_new_window(ICoreWebView2NewWindowRequestedEventArgs* args);
    void on_web_message(ICoreWebView2WebMessageReceivedEventArgs* args);
    void add_window_queries();

    static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
};

void Shell::Impl::report_fatal(std::string_view text) {
    log(text);
    // Modal, so it blocks this thread until dismissed.
    MessageBoxW(nullptr, widen(text).c_str(), message_box_title, MB_OK | MB_ICONERROR);
    exit_code = 1;
    // Before the loop runs there is no loop to end; `run` returns `exit_code` itself.
    if (running) PostQuitMessage(exit_code);
}

LRESULT CALLBACK Shell::Impl::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        // The value is the `Impl` passed as the creation parameter in `create_main_window`.
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    // WM_GETMINMAXINFO comes before WM_NCCREATE, with no Impl yet.
    auto* impl = reinterpret_cast<Impl*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!impl) return DefWindowProcW(window, message, wparam, lparam);
    return impl->on_message(window, message, wparam, lparam);
}

void Shell::Impl::fit_webview() {
    // Does nothing until the controller exists; `on_controller` calls it once it does.
    if (!controller || !main_window || !main_window->handle()) return;
    RECT bounds{};
    GetClientRect(main_window->handle(), &bounds);
    // The web view always covers the whole client area.
    controller->put_Bounds(bounds);
}

LRESULT Shell::Impl::on_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_GETMINMAXINFO: {
            // `window_config` is set before CreateWindowExW, so this only falls back to the
            // default while it is still null.
            if (!window_config) break;
            // The configured minimum client size becomes a minimum outer size at the window's
            // current DPI, so it grows on a higher-scale monitor.
            SIZE min = outer_size(window_config->min_width, window_config->min_height, GetDpiForWindow(window));
            auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
            info->ptMinTrackSize = POINT{min.cx, min.cy};
            return 0;
        }
        case WM_DPICHANGED: {
            // The system's suggestion keeps the window's logical size on the
            // new monitor.
            const auto* suggested = reinterpret_cast<const RECT*>(lparam);
            SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                         suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_SIZE:
            fit_webview();
            return 0;
        case WM_MOVE:
        case WM_MOVING:
            // Tells the web view each time its parent moves; the message then goes on to the
            // default handling.
            if (controller) controller->NotifyParentWindowPositionChanged();
            break;
        case WM_SHOWWINDOW:
            // `wparam` is nonzero when the window is being shown.
            if (controller) controller->put_IsVisible(wparam ? TRUE : FALSE);
            break;
        case WM_SETFOCUS:
            // Focus goes into the web content; the default handling is skipped.
            if (controller) controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
            return 0;
        case WM_ACTIVATE: {
            // Only WA_INACTIVE counts as losing focus; both kinds of activation count as focused.
            WindowEvent event(LOWORD(wparam) == WA_INACTIVE ? WindowEventKind::unfocused : WindowEventKind::focused);
            send_window_event(event);
            break;
        }
        case WM_CLOSE: {
            WindowEvent event(WindowEventKind::close_requested);
            send_window_event(event);
            // The default handling is skipped because it would destroy the window even when the
            // hook prevented closing.
            if (!event.close_prevented()) DestroyWindow(window);
            return 0;
        }
        case WM_DESTROY: {
            WindowEvent event(WindowEventKind::destroyed);
            // The hook sees the event while the window wrapper still holds its handle; only
            // afterwards are the controller and view released and the handle forgotten.
            send_window_event(event);
            if (controller) controller->Close();
            controller.reset();
            channel->view.reset();
            if (main_window) main_window->forget();
            // The only window is gone: the application ends.
            PostQuitMessage(exit_code);
            return 0;
        }
        default:
            break;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

Result<void> Shell::Impl::create_main_window(const WindowConfig& config) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = window_proc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));  // IDC_ARROW is spelled for the A calls
    // The system window colour as a class brush, given as the colour index plus one.
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = window_class;
    // Large and small icons at the system's sizes, falling back to the context's default window
    // icon.
    wc.hIcon = load_program_icon(GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), context->default_window_icon);
    wc.hIconSm =
        load_program_icon(GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), context->default_window_icon);
    // A class already registered in the process is reused.
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return fail(ErrorKind::shell, "the window class could not be registered");

    // Needed before creation, because WM_GETMINMAXINFO arrives during CreateWindowExW.
    window_config = &config;
    // Created hidden on the primary monitor, then sized for that monitor's
    // scale and centred in its work area before it is shown.
    HWND window = CreateWindowExW(window_ex_style, window_class, widen(config.title).c_str(), window_style,
                                  CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                                  instance, this);
    if (!window) return fail(ErrorKind::shell, "the window could not be created");
    main_window = std::make_unique<MainWindow>(config.label, window);

    // The size follows the window's DPI, i.e. the scale of the monitor it was created on.
    SIZE size = outer_size(config.width, config.height, GetDpiForWindow(window));
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &monitor);
    const RECT& work = monitor.rcWork;
    int x = work.left, y = work.top;
    if (config.centered) {
        // On a 1920-pixel-wide work area a 1000-pixel window gets x = 460; a 2000-pixel window
        // would get -40, clamped to the left edge so the caption stays reachable. Without centring
        // it goes to the work area's top-left corner.
        x = std::max<LONG>(work.left, work.left + (work.right - work.left - size.cx) / 2);
        y = std::max<LONG>(work.top, work.top + (work.bottom - work.top - size.cy) / 2);
    }
    // Moves and sizes the window without showing it; `run` shows it later.
    SetWindowPos(window, nullptr, x, y, size.cx, size.cy, SWP_NOZORDER | SWP_NOACTIVATE);
    return {};
}

Result<void> Shell::Impl::start_webview() {
    // The handler captures `this`, so the `Impl` must outlive the runtime's call back.
    auto handler = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                                ICoreWebView2Environment*>(
        IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
        [this](HRESULT result, ICoreWebView2Environment* created) {
            on_environment(result, created);
            return S_OK;
        });
    std::wstring data_dir = (engine_data_dir / "WebView2").wstring();
    // Without a configured folder, null lets the runtime choose its user data folder; otherwise a
    // "WebView2" subfolder of the configured one is used.
    HRESULT result = loader.create_environment(nullptr, engine_data_dir.empty() ? nullptr : data_dir.c_str(), nullptr,
                                               handler.get());
    // Only a synchronous refusal is returned here; a failure reported later to the completion goes
    // through `report_fatal`.
    if (FAILED(result))
        return fail(ErrorKind::shell,
                    fmt::format("the WebView2 environment could not be created ({})", hresult_text(result)));
    return {};
}

void Shell::Impl::on_environment(HRESULT result, ICoreWebView2Environment* created) {
    if (FAILED(result) || !created) {
        report_fatal(fmt::format("Ravo Desktop Client could not start the Microsoft Edge WebView2 Runtime (error {}).",
                                 hresult_text(result)));
        return;
    }
    // The argument is borrowed, so a reference of our own is taken; `serve` needs the environment
    // to build responses.
    environment.share(created);
    // The window was destroyed while the environment was being created, so no controller is made.
    if (!main_window || !main_window->handle()) return;
    auto handler = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                                ICoreWebView2Controller*>(
        IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
        [this](HRESULT code, ICoreWebView2Controller* made) {
            on_controller(code, made);
            return S_OK;
        });
    // The controller is created as a child of the main window; its completion arrives later in
    // `on_controller`.
    HRESULT started = environment->CreateCoreWebView2Controller(main_window->handle(), handler.get());
    if (FAILED(started))
        report_fatal(fmt::format("Ravo Desktop Client could not open its window's web view (error {}).",
                                 hresult_text(started)));
}

void Shell::Impl::on_controller(HRESULT result, ICoreWebView2Controller* created) {
    if (FAILED(result) || !created) {
        report_fatal(fmt::format("Ravo Desktop Client could not open its window's web view (error {}).",
                                 hresult_text(result)));
        return;
    }
    // The window went while the runtime was starting.
    if (!main_window || !main_window->handle()) {
        // Closed at once, since it is not kept and has no window to live in.
        created->Close();
        return;
    }
    // Borrowed argument, so the controller takes its own reference.
    controller.share(created);
    ComPtr<ICoreWebView2> view;
    if (FAILED(controller->get_CoreWebView2(view.put())) || !view) {
        report_fatal("Ravo Desktop Client could not open its window's web view.");
        return;
    }
    // The channel takes its own reference so `deliver` and `emit` can post to the page.
    channel->view.share(view.get());
    configure_view(view.get());
    fit_webview();
    // Matches the window's current state; `run` may not have shown the window yet when this
    // completion arrives.
    controller->put_IsVisible(IsWindowVisible(main_window->handle()) ? TRUE : FALSE);
    if (GetForegroundWindow() == main_window->handle())
        controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    // The first page, under our origin, so the request is answered by `serve`.
    view->Navigate(widen(fmt::format("{}{}", app_origin, window_config->page)).c_str());
}

void Shell::Impl::configure_view(ICoreWebView2* view) {
    ComPtr<ICoreWebView2Settings> settings;
    // Settings are applied only if they could be obtained; the result of each setter is not
    // checked.
    if (SUCCEEDED(view->get_Settings(settings.put())) && settings) {
        settings->put_IsScriptEnabled(TRUE);
        settings->put_IsWebMessageEnabled(TRUE);
        settings->put_AreDefaultContextMenusEnabled(FALSE);
        settings->put_AreDevToolsEnabled(FALSE);
        settings->put_IsStatusBarEnabled(FALSE);
        settings->put_IsZoomControlEnabled(FALSE);
        settings->put_AreHostObjectsAllowed(FALSE);
        settings->put_AreDefaultScriptDialogsEnabled(TRUE);
        settings->put_IsBuiltInErrorPageEnabled(FALSE);
    }

    // Every kind of request under our origin is sent to `serve`; other origins are left to the
    // runtime.
    view->AddWebResourceRequestedFilter(widen(fmt::format("{}/*", app_origin)).c_str(),
                                        COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    subscribe<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2WebResourceRequestedEventArgs>(
        view, &ICoreWebView2::add_WebResourceRequested, IID_ICoreWebView2WebResourceRequestedEventHandler,
        [this](ICoreWebView2WebResourceRequestedEventArgs* args) { serve(args); });
    subscribe<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2NavigationStartingEventArgs>(
        view, &ICoreWebView2::add_NavigationStarting, IID_ICoreWebView2NavigationStartingEventHandler,
        [this](ICoreWebView2NavigationStartingEventArgs* args) { on_navigation(args); });
    subscribe<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2NewWindowRequestedEventArgs>(
        view, &ICoreWebView2::add_NewWindowRequested, IID_ICoreWebView2NewWindowRequestedEventHandler,
        [this](ICoreWebView2NewWindowRequestedEventArgs* args) { on_new_window(args); });
    subscribe<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2WebMessageReceivedEventArgs>(
        view, &ICoreWebView2::add_WebMessageReceived, IID_ICoreWebView2WebMessageReceivedEventHandler,
        [this](ICoreWebView2WebMessageReceivedEventArgs* args) { on_web_message(args); });
    subscribe<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2ProcessFailedEventArgs>(
        view, &ICoreWebView2::add_ProcessFailed, IID_ICoreWebView2ProcessFailedEventHandler,
        [this, view](ICoreWebView2ProcessFailedEventArgs* args) {
            COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
            args->get_ProcessFailedKind(&kind);
            // A page process that went away takes the page with it: load it
            // again. The others recover by themselves or not at all.
            if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED ||
                kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE) {
                OutputDebugStringW(L"web process ended; reloading the page");
                // The same page `on_controller` first loaded.
                view->Navigate(widen(fmt::format("{}{}", app_origin, window_config->page)).c_str());
            } else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
                log("The window's web view stopped (its browser process ended).");
            }
        });
    // Runs in every new document before the page's own scripts; no completion is needed.
    view->AddScriptToExecuteOnDocumentCreated(widen(webview2_relay_script).c_str(), nullptr);
}

void Shell::Impl::serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
    ComPtr<ICoreWebView2WebResourceRequest> request;
    // On any failure no response is set, and the runtime handles the request itself.
    if (FAILED(args->get_Request(request.put())) || !request) return;
    LPWSTR raw_uri = nullptr;
    if (FAILED(request->get_Uri(&raw_uri))) return;
    std::string uri = take_text(raw_uri);
    // The filter covers only our origin; anything else is the runtime's.
    if (!is_own_uri(uri)) return;

    std::string path = own_path(uri);
    // Missing assets get a 404 with a plain-text "Not Found" body.
    std::optional<std::string> body = context->assets.get(path);
    std::string content = body ? std::move(*body) : std::string("Not Found");
    // The policy comes from the context and the path, and is sent with both found and missing
    // answers.
    std::string headers = fmt::format("Content-Type: {}\r\nContent-Security-Policy: {}",
                                      body ? mime_type_for(path) : std::string_view("text/plain"),
                                      csp_text(*context, path));
    ComPtr<IStream> stream;
    *stream.put() =
        SHCreateMemStream(reinterpret_cast<const BYTE*>(content.data()), static_cast<UINT>(content.size()));
    // A null stream means it could not be made; no response is set.
    if (!stream) return;
    ComPtr<ICoreWebView2WebResourceResponse> response;
    if (FAILED(environment->CreateWebResourceResponse(stream.get(), body ? 200 : 404, body ? L"OK" : L"Not Found",
                                                      widen(headers).c_str(), response.put())))
        return;
    // Setting the response answers the request.
    args->put_Response(response.get());
}

void Shell::Impl::on_navigation(ICoreWebView2NavigationStartingEventArgs* args) {
    LPWSTR raw_uri = nullptr;
    // A URI that cannot be read becomes empty, so it fails `is_own_uri` and is cancelled.
    std::string uri = SUCCEEDED(args->get_Uri(&raw_uri)) ? take_text(raw_uri) : std::string();
    if (is_own_uri(uri)) {
        // A new document has none of the old one's handlers.
        channel->bridge->clear_listeners();
        return;
    }
    // Nothing leaves our origin inside the app; a link the user follows
    // goes to the browser.
    args->put_Cancel(TRUE);
    BOOL user = FALSE;
    // Only a user-initiated http, https or mailto link goes to the browser; everything else, such
    // as a script's redirect, just stops.
    if (SUCCEEDED(args->get_IsUserInitiated(&user)) && user && is_external_link(uri)) open_in_browser(uri);
}

void Shell::Impl::on_new_window(ICoreWebView2NewWindowRequestedEventArgs* args) {
    // No second window ever opens.
    args->put_Handled(TRUE);
    LPWSTR raw_uri = nullptr;
    std::string uri = SUCCEEDED(args->get_Uri(&raw_uri)) ? take_text(raw_uri) : std::string();
    BOOL user = FALSE;
    // A script's window.open without a user gesture, or any other scheme, is dropped entirely.
    if (SUCCEEDED(args->get_IsUserInitiated(&user)) && user && is_external_link(uri)) open_in_browser(uri);
}

void Shell::Impl::on_web_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
    LPWSTR raw_source = nullptr;
    std::string source = SUCCEEDED(args->get_Source(&raw_source)) ? take_text(raw_source) : std::string();
    // Only our own page may reach the back end, and only with text; the
    // rest gets no answer.
    LPWSTR raw_text = nullptr;
    if (!is_own_uri(source) || FAILED(args->TryGetWebMessageAsString(&raw_text)) || !raw_text) {
        // Frees whatever the failed call might have returned; null is accepted.
        CoTaskMemFree(raw_text);
        OutputDebugStringW(L"bridge: message refused (not text from the application's page)");
        return;
    }
    std::string request = take_text(raw_text);
    std::weak_ptr<PageChannel> weak = channel;
    // The bridge may call `send` later and from any thread; each reply is posted to the main
    // queue, and dropped if the channel is gone by then.
    auto send = [queue = queue, weak](std::string message) {
        queue->post([weak, message = std::move(message)] {
            if (auto c = weak.lock()) c->deliver(message);
        });
    };
    // Web messages only arrive while a controller exists, which needs the main window, so
    // `main_window` is set here.
    Caller caller{main_window->label(), main_window->label(), Origin::local};
    channel->bridge->handle_request(request, caller, std::move(send));
}

// Registered before the window exists (`run` calls this first), so each command looks up the
// handle when it is called.
void Shell::Impl::add_window_queries() {
    auto& bridge = *channel->bridge;
    auto window = [this]() -> HWND { return main_window ? main_window->handle() : nullptr; };
    auto query = [&bridge, window](std::string name, std::function<std::string(HWND)> fn) {
        // The command name is the query name after "plugin:window|", e.g. "plugin:window|title";
        // the arguments are ignored.
        bridge.add_shell_command("plugin:window|" + name, [window, fn](const nlohmann::json&) -> CommandReply {
            HWND w = window();
            // After the window is destroyed every query answers with this error.
            if (!w) return std::unexpected(std::string("window not found"));
            return fn(w);
        });
    };
    auto size_json = [](const RECT& rect) {
        return fmt::format(R"({{"width":{},"height":{}}})", rect.right - rect.left, rect.bottom - rect.top);
    };
    query("title", [](HWND w) {
        // One extra character for the terminator; the string is then cut to the count actually
        // copied.
        std::wstring title(static_cast<std::size_t>(GetWindowTextLengthW(w)) + 1, L'\0');
        title.resize(static_cast<std::size_t>(GetWindowTextW(w, title.data(), static_cast<int>(title.size()))));
        // Serialized as a JSON string, so quotes in the title are escaped.
        return nlohmann::json(narrow(title)).dump();
    });
    query("is_visible", [](HWND w) { return json_bool(IsWindowVisible(w)); });
    query("is_focused", [](HWND w) { return json_bool(GetForegroundWindow() == w); });
    query("is_maximized", [](HWND w) { return json_bool(IsZoomed(w)); });
    query("is_minimized", [](HWND w) { return json_bool(IsIconic(w)); });
    // Nothing in this shell makes the window fullscreen, so false is always reported.
    query("is_fullscreen", [](HWND) { return json_bool(false); });
    // Nonzero style bits become true.
    query("is_decorated", [](HWND w) { return json_bool(GetWindowLongPtrW(w, GWL_STYLE) & WS_CAPTION); });
    query("is_resizable", [](HWND w) { return json_bool(GetWindowLongPtrW(w, GWL_STYLE) & WS_THICKFRAME); });
    // The DPI over 96, e.g. 144 DPI gives 1.5.
    query("scale_factor", [](HWND w) { return fmt::format("{}", static_cast<double>(GetDpiForWindow(w)) / logical_dpi); });
    query("inner_size", [size_json](HWND w) {
        RECT rect{};
        // Client area in physical pixels.
        GetClientRect(w, &rect);
        return size_json(rect);
    });
    query("outer_size", [size_json](HWND w) {
        RECT rect{};
        // Screen rectangle, including the frame and caption.
        GetWindowRect(w, &rect);
        return size_json(rect);
    });
    add_app_queries(bridge, *context);
}

Shell::Shell() : impl_(std::make_unique<Impl>()) {}
Shell::~Shell() = default;

std::shared_ptr<EventSink> Shell::event_sink() const { return impl_->sink; }
// Checked by `show_notification`.
void Shell::enable_notifications() { impl_->notifications = true; }
// WebKitWebDriver drives WebKitGTK only; there is nothing to allow here.
void Shell::allow_automation() {}
// Called with the main window for focus, close and destroy events; on a close request it may
// prevent the close.
void Shell::set_window_event_hook(std::function<void(Window&, WindowEvent&)> hook) {
    impl_->window_hook = std::move(hook);
}
void Shell::set_setup_hook(std::function<Result<void>(ShellHandle&)> hook) { impl_->setup_hook = std::move(hook); }
void Shell::set_command_handler(OwnCommandHandler handler) { impl_->command_handler = std::move(handler); }
void Shell::set_log_hook(std::function<void(std::string_view line)> hook) { impl_->log_hook = std::move(hook); }
void Shell::set_engine_data_dir(std::filesystem::path dir) { impl_->engine_data_dir = std::move(dir); }

Result<int> Shell::run(AppContext context) {
    // Before the first window: every window of the process follows each
    // monitor's scale.
    SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    // WebView2 needs a single-threaded apartment on the window's thread.
    if (HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE); FAILED(com))
        return fail(ErrorKind::shell, fmt::format("COM could not start ({})", hresult_text(com)));

    // Owned by `Impl` from here on, so `window_config` and the asset lookups stay valid for the
    // shell's life.
    impl_->context = std::make_unique<AppContext>(std::move(context));
    AppContext& ctx = *impl_->context;
    // The command handler is read here, so `set_command_handler` must be called before `run`.
    impl_->channel->bridge = std::make_unique<Bridge>(ctx.grants, impl_->command_handler);
    impl_->add_window_queries();

    // The shell needs a window labelled "main".
    const WindowConfig* config = ctx.window("main");
    if (!config) return fail(ErrorKind::shell, "the context declares no window `main`");

    // Before the tray and the window: without the runtime there is nothing
    // to show, and the user is told what to install.
    auto loader = load_loader();
    if (!loader || !runtime_available(*loader)) {
        // The loader exists but finds no runtime, or the loader itself is missing; either way the
        // user sees the message and `run` returns exit code 1 rather than an error.
        impl_->report_fatal(loader ? runtime_missing_text : loader_missing_text);
        return impl_->exit_code;
    }
    impl_->loader = *loader;

    // Started before the window and the web view, so queued events and replies have somewhere to
    // wait and are woken once the loop runs.
    if (auto started = impl_->queue->start(); !started)
        return fail(ErrorKind::shell, fmt::format("the main queue: {}", started.error().display()));
    if (auto created = impl_->create_main_window(*config); !created) return std::unexpected(created.error());
    if (auto webview = impl_->start_webview(); !webview) return std::unexpected(webview.error());

    // From here a fatal report also ends the loop.
    impl_->running = true;
    // The setup hook runs before the window is shown; its failure returns an error without
    // entering the loop.
    if (impl_->setup_hook)
        if (auto setup = impl_->setup_hook(*this); !setup)
            return fail(ErrorKind::shell, fmt::format("setup: {}", setup.error().display()));
    HWND window = impl_->main_window->handle();
    ShowWindow(window, SW_SHOWNORMAL);
    UpdateWindow(window);
    SetForegroundWindow(window);

    MSG message{};
    // GetMessageW returns 0 on WM_QUIT and -1 on error; both end the loop.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    impl_->running = false;
    // The icon leaves the notification area with the program.
    impl_->tray.reset();
    // Covers quits that did not go through WM_DESTROY, such as `exit` or `report_fatal`.
    if (impl_->controller) impl_->controller->Close();
    return impl_->exit_code;
}

Window* Shell::window(std::string_view label) {
    // Null once the window is destroyed or when the label does not match.
    if (impl_->main_window && impl_->main_window->handle() && impl_->main_window->label() == label)
        return impl_->main_window.get();
    return nullptr;
}

Result<void> Shell::create_tray(TraySpec spec, std::function<void(std::string_view id)> on_menu) {
    // Only one tray icon per shell.
    if (impl_->tray) return fail(ErrorKind::shell, "the tray icon exists already");
    auto tray = Tray::create(spec, std::move(on_menu));
    if (!tray) return std::unexpected(tray.error());
    impl_->tray = std::move(*tray);
    return {};
}

Result<void> Shell::show_notification(std::string_view title, std::string_view body) {
    if (!impl_->notifications) return fail(ErrorKind::shell, "notifications are not enabled");
    // Notifications are tray balloons, so both the flag and the tray are needed.
    if (!impl_->tray) return fail(ErrorKind::shell, "notifications need the tray icon");
    return impl_->tray->show_balloon(title, body);
}

// Explorer's notification area shows every icon added with Shell_NotifyIcon.
bool Shell::tray_shown() { return true; }

void Shell::exit(int code) {
    impl_->exit_code = code;
    // The window is not destroyed first; `run` closes the controller after the loop ends.
    PostQuitMessage(code);
}

}  // namespace ravo::shell
