// A small host of the WebView2 stand-in, for the stand-in's own test: it
// uses the runtime the way the application's shell does (the loader from
// its own folder, the environment, a controller in a window, the settings,
// a resource filter and the events, the web-message channel, a tray icon and
// its menu), with answers of its own the test knows:
//   host.exe <user data folder>
// Pages under http://host.test/ are answered ("/page" 200 text/plain with
// a header of ours, others 404); navigation elsewhere is cancelled; new
// windows are handled; a web message from the origin is answered with
// "echo:" and its text. The window's close ends the program with 0, the
// tray item "Quit" with 3.

#define CINTERFACE
#include <windows.h>
#include <shellapi.h>
#include <shlwapi.h>

#include <WebView2.h>

#include <filesystem>
#include <string>

#include "com_object.h"

namespace {

using namespace ravo::test::com;

constexpr UINT tray_message = WM_APP + 10;
// Command identifiers of the tray menu. TrackPopupMenuEx with TPM_RETURNCMD gives 0 when nothing
// is chosen, so neither identifier may be 0.
constexpr UINT item_open = 1, item_quit = 2;
const std::wstring origin = L"http://host.test/";

// State shared by wWinMain and the callbacks, all on the one UI thread. The three interface
// pointers each hold one reference of this program, taken in the completion callbacks and dropped
// after the message loop ends.
HWND window = nullptr;
ICoreWebView2Environment* environment = nullptr;
ICoreWebView2Controller* controller = nullptr;
ICoreWebView2* webview = nullptr;
// Number of the shell's restart broadcast. It stays 0 until wWinMain registers it, and
// window_procedure checks for that so a message number of 0 is never taken for it.
UINT taskbar_created = 0;

// Copies a string the runtime allocated and frees it, so a getter's result can be used in one
// expression. A null pointer yields an empty string.
std::wstring take_text(LPWSTR text) {
    std::wstring copy = text != nullptr ? text : L"";
    ::CoTaskMemFree(text);
    return copy;
}

bool under_origin(const std::wstring& uri) { return uri.rfind(origin, 0) == 0; }

// Adds the icon with id 7 on the main window. It is also called when the taskbar restarts, because
// the shell then forgets every icon.
void add_tray_icon() {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = window;
    data.uID = 7;
    // Under version 4 the standard tooltip shows only with NIF_SHOWTIP.
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    data.uCallbackMessage = tray_message;
    data.hIcon = ::LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION
    lstrcpynW(data.szTip, L"Host tip", ARRAYSIZE(data.szTip));
    ::Shell_NotifyIconW(NIM_ADD, &data);
    // The version is set after the add. From then on the notification's event arrives in the low
    // word of lParam, which is what window_procedure tests.
    data.uVersion = NOTIFYICON_VERSION_4;
    ::Shell_NotifyIconW(NIM_SETVERSION, &data);
}

// The window and id alone name the icon to delete.
void remove_tray_icon() {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = window;
    data.uID = 7;
    ::Shell_NotifyIconW(NIM_DELETE, &data);
}

// Builds the menu afresh on each right-click and destroys it before acting on the choice.
void show_menu() {
    HMENU menu = ::CreatePopupMenu();
    ::AppendMenuW(menu, MF_STRING, item_open, L"Open");
    ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    ::AppendMenuW(menu, MF_STRING, item_quit, L"Quit");
    // With TPM_RETURNCMD the chosen item's identifier comes back as the result, or 0 when the menu
    // is dismissed, instead of a WM_COMMAND being posted.
    const UINT chosen = static_cast<UINT>(
        ::TrackPopupMenuEx(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, 0, 0, window, nullptr));
    ::DestroyMenu(menu);
    // Quit ends the message loop with code 3 while the window still exists, so the icon is removed
    // here first.
    if (chosen == item_quit) {
        remove_tray_icon();
        ::PostQuitMessage(3);
    } else if (chosen == item_open) {
        // Open shows a balloon on the existing icon: NIM_MODIFY with NIF_INFO changes only the
        // info texts.
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof(data);
        data.hWnd = window;
        data.uID = 7;
        data.uFlags = NIF_INFO;
        lstrcpynW(data.szInfoTitle, L"Opened", ARRAYSIZE(data.szInfoTitle));
        lstrcpynW(data.szInfo, L"From the menu", ARRAYSIZE(data.szInfo));
        ::Shell_NotifyIconW(NIM_MODIFY, &data);
    }
}

// Answers each request that passed the filter. Exactly origin + "page" gets status 200, two
// headers and the body; any other URI gets 404 with an empty stream. sizeof counts the literal's
// terminating zero, hence the minus one.
HRESULT serve(ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
    ICoreWebView2WebResourceRequest* request = nullptr;
    // The request is needed only for its URI, so its reference is dropped at once.
    args->lpVtbl->get_Request(args, &request);
    LPWSTR uri_text = nullptr;
    request->lpVtbl->get_Uri(request, &uri_text);
    release(request);
    const std::wstring uri = take_text(uri_text);
    const bool found = uri == origin + L"page";
    const char body[] = "hello \xe6\x97\xa5";
    IStream* content = ::SHCreateMemStream(reinterpret_cast<const BYTE*>(body), found ? sizeof(body) - 1 : 0);
    ICoreWebView2WebResourceResponse* response = nullptr;
    // The response takes its own reference on the stream, and put_Response one on the response, so
    // both local references are released below. Headers are one string of "Name: value" lines
    // joined by CRLF.
    environment->lpVtbl->CreateWebResourceResponse(
        environment, content, found ? 200 : 404, found ? L"OK" : L"Not Found",
        found ? L"Content-Type: text/plain; charset=utf-8\r\nX-Host: one" : L"Content-Type: text/plain", &response);
    args->lpVtbl->put_Response(args, response);
    release(response);
    release(content);
    return S_OK;
}

// Lets navigation under the origin go on and cancels every other one.
HRESULT on_navigation(ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
    LPWSTR uri = nullptr;
    args->lpVtbl->get_Uri(args, &uri);
    if (!under_origin(take_text(uri))) args->lpVtbl->put_Cancel(args, TRUE);
    return S_OK;
}

// Marks every new-window request handled, so no other window opens. The put's result is returned
// as the handler's.
HRESULT on_new_window(ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
    return args->lpVtbl->put_Handled(args, TRUE);
}

// Ignores messages from other sources and those that are not strings, returning S_OK either way.
// Otherwise it replies on the same webview with "echo:" followed by the text.
HRESULT on_message(ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) {
    LPWSTR source = nullptr;
    args->lpVtbl->get_Source(args, &source);
    if (!under_origin(take_text(source))) return S_OK;
    LPWSTR text = nullptr;
    if (FAILED(args->lpVtbl->TryGetWebMessageAsString(args, &text))) return S_OK;
    const std::wstring reply = L"echo:" + take_text(text);
    return sender->lpVtbl->PostWebMessageAsString(sender, reply.c_str());
}

// Runs once the controller exists. The callback's controller reference belongs to the caller, so
// AddRef keeps one of ours, and get_CoreWebView2 hands out another for webview. Each handler
// object is made with one reference and the add call takes its own, so releasing ours right after
// leaves the webview the only owner. Navigate comes last, once every handler is in place.
HRESULT on_controller(HRESULT result, ICoreWebView2Controller* created) {
    if (FAILED(result) || created == nullptr) ::PostQuitMessage(4);
    controller = created;
    controller->lpVtbl->AddRef(controller);
    controller->lpVtbl->get_CoreWebView2(controller, &webview);
    // The webview fills the whole client area of the window.
    RECT bounds;
    ::GetClientRect(window, &bounds);
    controller->lpVtbl->put_Bounds(controller, bounds);
    ICoreWebView2Settings* settings = nullptr;
    webview->lpVtbl->get_Settings(webview, &settings);
    settings->lpVtbl->put_IsScriptEnabled(settings, TRUE);
    settings->lpVtbl->put_AreDevToolsEnabled(settings, FALSE);
    settings->lpVtbl->put_IsZoomControlEnabled(settings, FALSE);
    release(settings);
    // One token serves every registration, since none is ever removed.
    EventRegistrationToken token;
    // WebResourceRequested is raised only for URIs matching an added filter, so the filter comes
    // before the handler.
    webview->lpVtbl->AddWebResourceRequestedFilter(webview, L"http://host.test/*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    auto* resources = callback<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2WebResourceRequestedEventHandlerVtbl,
                               ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs*>(
        IID_ICoreWebView2WebResourceRequestedEventHandler, serve);
    webview->lpVtbl->add_WebResourceRequested(webview, resources, &token);
    release(resources);
    auto* navigation = callback<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2NavigationStartingEventHandlerVtbl,
                                ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>(
        IID_ICoreWebView2NavigationStartingEventHandler, on_navigation);
    webview->lpVtbl->add_NavigationStarting(webview, navigation, &token);
    release(navigation);
    auto* new_window = callback<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2NewWindowRequestedEventHandlerVtbl,
                                ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*>(
        IID_ICoreWebView2NewWindowRequestedEventHandler, on_new_window);
    webview->lpVtbl->add_NewWindowRequested(webview, new_window, &token);
    release(new_window);
    auto* message = callback<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2WebMessageReceivedEventHandlerVtbl,
                             ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*>(
        IID_ICoreWebView2WebMessageReceivedEventHandler, on_message);
    webview->lpVtbl->add_WebMessageReceived(webview, message, &token);
    release(message);
    // The completion handler is null because the script's id is not needed.
    webview->lpVtbl->AddScriptToExecuteOnDocumentCreated(webview, L"/* host relay */", nullptr);
    webview->lpVtbl->Navigate(webview, L"http://host.test/page");
    return S_OK;
}

// Runs once the environment exists. It keeps a reference of ours, then asks for a controller
// parented to the main window; the handler's local reference is released after the call.
HRESULT on_environment(HRESULT result, ICoreWebView2Environment* created) {
    if (FAILED(result) || created == nullptr) ::PostQuitMessage(4);
    environment = created;
    environment->lpVtbl->AddRef(environment);
    auto* handler = callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                             ICoreWebView2CreateCoreWebView2ControllerCompletedHandlerVtbl, HRESULT,
                             ICoreWebView2Controller*>(IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                                       on_controller);
    environment->lpVtbl->CreateCoreWebView2Controller(environment, window, handler);
    release(handler);
    return S_OK;
}

// A right-click on the tray icon arrives in the version 4 form, with WM_CONTEXTMENU in the low
// word of lParam.
LRESULT CALLBACK window_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == tray_message && LOWORD(lparam) == WM_CONTEXTMENU) {
        show_menu();
        return 0;
    }
    if (message == taskbar_created && taskbar_created != 0) {
        add_tray_icon();
        return 0;
    }
    // The 300 by 200 minimum tracking size is what a caller sending WM_GETMINMAXINFO reads back.
    if (message == WM_GETMINMAXINFO) {
        reinterpret_cast<MINMAXINFO*>(lparam)->ptMinTrackSize = {300, 200};
        return 0;
    }
    // Closing the window removes the icon and ends the program with code 0.
    if (message == WM_DESTROY) {
        remove_tray_icon();
        ::PostQuitMessage(0);
        return 0;
    }
    return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace

// Exit codes are 2 without a user data folder argument, 5 when the loader is missing, 6 when its
// exports or browser version are missing, 7 when the window fails and 8 when environment creation
// is refused. Otherwise the program exits with the code given to PostQuitMessage.
int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    int argc = 0;
    LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (argc < 2) return 2;
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    // The loader is loaded by full path from this program's folder, so the one beside the program
    // is used whatever the search path holds. LOAD_WITH_ALTERED_SEARCH_PATH makes the DLL's own
    // dependencies resolve from that folder too.
    const std::filesystem::path loader_path = std::filesystem::path(self).parent_path() / L"WebView2Loader.dll";
    HMODULE loader = ::LoadLibraryExW(loader_path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (loader == nullptr) return 5;
    using Version = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);
    using Create = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
    // Casting through void* turns GetProcAddress's generic function pointer into the export's own
    // type.
    auto version = reinterpret_cast<Version>(
        reinterpret_cast<void*>(::GetProcAddress(loader, "GetAvailableCoreWebView2BrowserVersionString")));
    auto create = reinterpret_cast<Create>(
        reinterpret_cast<void*>(::GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
    LPWSTR version_text = nullptr;
    // The version query comes first. Its text is needed only for the check and is freed at once.
    if (version == nullptr || create == nullptr || FAILED(version(nullptr, &version_text)) || version_text == nullptr)
        return 6;
    ::CoTaskMemFree(version_text);

    // Registered before the window exists, so the first broadcast is already recognised.
    taskbar_created = ::RegisterWindowMessageW(L"TaskbarCreated");
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = instance;
    window_class.hIcon = ::LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION
    window_class.lpszClassName = L"RavoStandinHost";
    ::RegisterClassW(&window_class);
    // The title holds a non-ASCII letter, so reading it back exercises the wide calls.
    window = ::CreateWindowExW(0, window_class.lpszClassName, L"Host \u65e5", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                               CW_USEDEFAULT, 640, 480, nullptr, nullptr, instance, nullptr);
    if (window == nullptr) return 7;
    add_tray_icon();
    ::ShowWindow(window, SW_SHOW);

    auto* handler = callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandlerVtbl, HRESULT,
                             ICoreWebView2Environment*>(IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                                        on_environment);
    // argv[1] is the user data folder. Creation completes later, from the message loop, through
    // on_environment; our reference on the handler is dropped after the call either way.
    const HRESULT created = create(nullptr, argv[1], nullptr, handler);
    release(handler);
    if (FAILED(created)) return 8;

    MSG message;
    // GetMessageW returns 0 for WM_QUIT and -1 on error, and both end the loop.
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    // Drops the references kept in the globals; release also sets each pointer to null.
    release(webview);
    release(controller);
    release(environment);
    // WM_QUIT's wParam carries the code given to PostQuitMessage.
    return static_cast<int>(message.wParam);
}
