// A stand-in for the WebView2 runtime, built as WebView2Loader.dll and put
// beside a copy of the application under test. It implements the part of the
// SDK's interfaces the application's shell calls, reports what the shell
// does and plays what a page and a user would do, steered by the test over
// loopback TCP: one JSON object per line each way (see steering.h for the
// test's side).
//
// Threads: every call into the shell's handlers runs on the thread that
// created the environment, from its message loop, through a message-only
// window of ours on that thread. The reader thread receives the test's
// commands and runs each there with SendMessage, then writes the reply.
// Writes to the socket take one lock, so lines never interleave.

#define CINTERFACE
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>
#include <shellapi.h>

#include <WebView2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "com_object.h"
#include "platform/windows/win32.h"

namespace {

using nlohmann::json;
using namespace ravo::test::com;
using ravo::platform::windows::narrow;
using ravo::platform::windows::widen;

// Allocates with CoTaskMemAlloc, the allocator whose memory COM callers free with CoTaskMemFree.
// It copies size + 1 wide characters so the terminating zero comes along, and returns null when
// allocation fails.
LPWSTR co_text(const std::wstring& text) {
    auto* copy = static_cast<LPWSTR>(::CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (copy != nullptr) std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    return copy;
}

// Body of every string getter here: E_POINTER for a null out pointer, E_OUTOFMEMORY when the copy
// cannot be made, and otherwise the caller owns the returned text.
HRESULT give_text(const std::wstring& text, LPWSTR* out) {
    if (out == nullptr) return E_POINTER;
    *out = co_text(text);
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

// A null wide string becomes an empty UTF-8 string, so JSON fields never get a null from here.
std::string utf8(LPCWSTR text) { return text != nullptr ? narrow(text) : std::string(); }

// Makes two passes of CryptBinaryToStringA. The first, with a null buffer, gives the needed
// length; the second fills the text and reports the length without the terminating zero, which
// resize drops. NOCRLF keeps the result on one line, as the line-per-message protocol needs. Empty
// input or a failing call gives an empty string.
std::string base64(const std::string& bytes) {
    if (bytes.empty()) return {};
    const auto* data = reinterpret_cast<const BYTE*>(bytes.data());
    const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    DWORD length = 0;
    if (!::CryptBinaryToStringA(data, static_cast<DWORD>(bytes.size()), flags, nullptr, &length)) return {};
    std::string text(length, '\0');
    if (!::CryptBinaryToStringA(data, static_cast<DWORD>(bytes.size()), flags, text.data(), &length)) return {};
    text.resize(length);
    return text;
}

// The handlers added for one event, in the order they were added.
template <class H>
struct Handlers {
    // Token values paired with handlers. Each handler here carries one reference, taken in add.
    std::vector<std::pair<INT64, H*>> list;

    // Tokens come from a counter shared by all of a webview's events, so no two registrations
    // share one. For example, adding a navigation handler and then a message handler gives tokens
    // 1 and 2.
    HRESULT add(H* handler, EventRegistrationToken* token, INT64& next_token) {
        if (handler == nullptr || token == nullptr) return E_POINTER;
        handler->lpVtbl->AddRef(handler);
        token->value = next_token++;
        list.emplace_back(token->value, handler);
        return S_OK;
    }
    // An unknown token, or one already removed, also gives S_OK.
    HRESULT remove(EventRegistrationToken token) {
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (it->first != token.value) continue;
            it->second->lpVtbl->Release(it->second);
            list.erase(it);
            return S_OK;
        }
        return S_OK;
    }
    template <class Args>
    void invoke(ICoreWebView2* sender, Args* args) {
        // A copy: a handler may remove itself.
        auto handlers = list;
        // Handlers run in the order they were added, and their results are not checked.
        for (auto& [token, handler] : handlers) handler->lpVtbl->Invoke(handler, sender, args);
    }
};

// ---- the connection to the test and the UI thread -------------------------

constexpr UINT run_sent = WM_APP + 1;    // lParam: std::function<void()>*, owned by the sender
// run_sent goes with SendMessage, whose caller waits, so its function can live on the caller's
// stack. run_posted goes with PostMessage, where the message owns a heap copy.
constexpr UINT run_posted = WM_APP + 2;  // lParam: std::function<void()>*, deleted after the call

// What the shell gave Shell_NotifyIconW, kept so tray_select can send the same notification the
// shell would get from a right-click.
struct Tray {
    HWND window = nullptr;
    UINT callback = 0;
    UINT id = 0;
    UINT version = 0;
};

// State shared by the UI thread and the reader thread; write_lock guards socket and unsent.
struct Runtime {
    std::mutex write_lock;
    SOCKET socket = INVALID_SOCKET;
    // The environment event is one such line: CreateCoreWebView2EnvironmentWithOptions sends it
    // before it connects.
    std::vector<std::string> unsent;  // lines from before the connection
    // Thread that created the environment; on_wrong_thread compares the current thread against it.
    DWORD ui_thread = 0;
    // Message-only window whose procedure runs the functions sent and posted to the UI thread.
    HWND pump = nullptr;
    // Set by the first environment creation; the exchange makes every later call fail.
    std::atomic<bool> created{false};

    // The real Shell_NotifyIconW, looked up before patching, to which notify_icon forwards every
    // call.
    decltype(&::Shell_NotifyIconW) real_notify = nullptr;
    // Whether each import patch took effect; both are reported in the environment event.
    bool notify_hooked = false;
    bool track_hooked = false;

    // UI thread only from here on.
    Tray tray;
    // Item text steered by tray_select and consumed by the next menu shown.
    std::optional<std::wstring> menu_choice;
};

Runtime& runtime() {
    static Runtime* instance = new Runtime();  // lives to the process's end; the reader thread uses it
    return *instance;
}

// Each message is one JSON line. Before the connection it is queued. After it, the loop resends
// the remainder after a partial send, and on an error or closed socket the rest of the line is
// dropped without retry.
void send_line(const json& message) {
    std::string line = message.dump() + "\n";
    auto& rt = runtime();
    std::lock_guard lock(rt.write_lock);
    if (rt.socket == INVALID_SOCKET) {
        rt.unsent.push_back(std::move(line));
        return;
    }
    std::size_t done = 0;
    while (done < line.size()) {
        const int sent = ::send(rt.socket, line.data() + done, static_cast<int>(line.size() - done), 0);
        if (sent <= 0) return;
        done += static_cast<std::size_t>(sent);
    }
}

// Runs `call` later on the UI thread, from its message loop.
void post_to_ui(std::function<void()> call) {
    // The posted message owns the heap copy, and pump_procedure deletes it after the call. If
    // posting fails, the copy is deleted here.
    auto* owned = new std::function<void()>(std::move(call));
    if (!::PostMessageW(runtime().pump, run_posted, 0, reinterpret_cast<LPARAM>(owned))) delete owned;
}

// Returns true, after sending a wrong_thread event naming the call, when the caller is not on the
// environment's thread. Callers then return RPC_E_WRONG_THREAD without acting.
bool on_wrong_thread(const char* call) {
    if (::GetCurrentThreadId() == runtime().ui_thread) return false;
    send_line({{"event", "wrong_thread"}, {"call", call}});
    return true;
}

// ---- the interfaces -----------------------------------------------------

struct Settings : Object {
    // Each field stays empty until the shell puts a value, so the report can tell "never set"
    // (null) from an explicit choice. The getters answer true for an unset one.
    std::optional<bool> script, web_message, script_dialogs, status_bar, dev_tools, context_menus, host_objects, zoom,
        error_page;

    static const ICoreWebView2SettingsVtbl& vtable();
    // Keys are the SDK's property names; each value is true, false or null.
    json report() const {
        auto value = [](const std::optional<bool>& v) { return v ? json(*v) : json(nullptr); };
        return {{"IsScriptEnabled", value(script)},
                {"IsWebMessageEnabled", value(web_message)},
                {"AreDefaultScriptDialogsEnabled", value(script_dialogs)},
                {"IsStatusBarEnabled", value(status_bar)},
                {"AreDevToolsEnabled", value(dev_tools)},
                {"AreDefaultContextMenusEnabled", value(context_menus)},
                {"AreHostObjectsAllowed", value(host_objects)},
                {"IsZoomControlEnabled", value(zoom)},
                {"IsBuiltInErrorPageEnabled", value(error_page)}};
    }
};

// Makes the get/put pair of one BOOL property. The getter reads the field or the fallback; the
// setter turns any non-zero BOOL into true.
#define RAVO_SETTING(name, field, fallback)                                                          \
    v.get_##name = [](ICoreWebView2Settings* s, BOOL* out) -> HRESULT {                              \
        if (out == nullptr) return E_POINTER;                                                         \
        *out = self<Settings>(s)->field.value_or(fallback);                                          \
        return S_OK;                                                                                  \
    };                                                                                                \
    v.put_##name = [](ICoreWebView2Settings* s, BOOL value) -> HRESULT {                             \
        self<Settings>(s)->field = value != FALSE;                                                    \
        return S_OK;                                                                                  \
    };

const ICoreWebView2SettingsVtbl& Settings::vtable() {
    // Built once, on first use. fill_unknown first sets every slot to E_NOTIMPL, so only the
    // listed properties and IUnknown answer.
    static const ICoreWebView2SettingsVtbl table = [] {
        ICoreWebView2SettingsVtbl v;
        fill_unknown<ICoreWebView2Settings>(v);
        RAVO_SETTING(IsScriptEnabled, script, true)
        RAVO_SETTING(IsWebMessageEnabled, web_message, true)
        RAVO_SETTING(AreDefaultScriptDialogsEnabled, script_dialogs, true)
        RAVO_SETTING(IsStatusBarEnabled, status_bar, true)
        RAVO_SETTING(AreDevToolsEnabled, dev_tools, true)
        RAVO_SETTING(AreDefaultContextMenusEnabled, context_menus, true)
        RAVO_SETTING(AreHostObjectsAllowed, host_objects, true)
        RAVO_SETTING(IsZoomControlEnabled, zoom, true)
        RAVO_SETTING(IsBuiltInErrorPageEnabled, error_page, true)
        return v;
    }();
    return table;
}
#undef RAVO_SETTING

// A request with a URI and a method; nothing here changes the method from GET.
struct Request : Object {
    std::wstring uri, method = L"GET";
    static const ICoreWebView2WebResourceRequestVtbl& vtable() {
        static const ICoreWebView2WebResourceRequestVtbl table = [] {
            ICoreWebView2WebResourceRequestVtbl v;
            fill_unknown<ICoreWebView2WebResourceRequest>(v);
            v.get_Uri = [](ICoreWebView2WebResourceRequest* r, LPWSTR* out) -> HRESULT {
                return give_text(self<Request>(r)->uri, out);
            };
            v.get_Method = [](ICoreWebView2WebResourceRequest* r, LPWSTR* out) -> HRESULT {
                return give_text(self<Request>(r)->method, out);
            };
            return v;
        }();
        return table;
    }
};

// Holds one reference on content, which the destructor releases.
struct Response : Object {
    IStream* content = nullptr;
    int status = 0;
    std::wstring reason, headers;
    ~Response() { release(content); }
    static const ICoreWebView2WebResourceResponseVtbl& vtable() {
        static const ICoreWebView2WebResourceResponseVtbl table = [] {
            ICoreWebView2WebResourceResponseVtbl v;
            fill_unknown<ICoreWebView2WebResourceResponse>(v);
            v.get_StatusCode = [](ICoreWebView2WebResourceResponse* r, int* out) -> HRESULT {
                if (out == nullptr) return E_POINTER;
                *out = self<Response>(r)->status;
                return S_OK;
            };
            v.get_ReasonPhrase = [](ICoreWebView2WebResourceResponse* r, LPWSTR* out) -> HRESULT {
                return give_text(self<Response>(r)->reason, out);
            };
            return v;
        }();
        return table;
    }

    // The status, reason, headers ("Name: value" lines joined by CRLF, as
    // the shell gave them) and the body read from the stream's position.
    json report() const {
        // Example: headers "Content-Type: text/plain\r\nX-Host: one" give {"Content-Type":
        // "text/plain", "X-Host": "one"}. Spaces after the colon are skipped, a repeated name
        // keeps its last value, a line without a colon maps to null, and empty headers give an
        // empty object.
        json header_map = json::object();
        const std::string text = narrow(headers);
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find("\r\n", start);
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(start, end - start);
            // Skips the CRLF. When none was found, start passes the end and the loop stops.
            start = end + 2;
            const auto colon = line.find(':');
            if (colon == std::string::npos) {
                header_map[line] = nullptr;  // malformed: shows in the test
                continue;
            }
            std::size_t value = colon + 1;
            while (value < line.size() && line[value] == ' ') ++value;
            header_map[line.substr(0, colon)] = line.substr(value);
        }
        std::string body;
        if (content != nullptr) {
            // Reads 64 KiB at a time until Read fails or returns no bytes.
            char buffer[65536];
            ULONG got = 0;
            while (SUCCEEDED(content->lpVtbl->Read(content, buffer, sizeof(buffer), &got)) && got > 0)
                body.append(buffer, got);
        }
        // The body goes as base64 since it need not be text; has_content tells a null stream from
        // an empty one.
        return {{"status", status}, {"reason", utf8(reason.c_str())}, {"headers", header_map},
                {"body_base64", base64(body)}, {"has_content", content != nullptr}};
    }
};

// Holds one reference on each of request and response, both dropped in the destructor.
struct ResourceArgs : Object {
    Request* request = nullptr;
    Response* response = nullptr;
    ~ResourceArgs() {
        unref(request);
        unref(response);
    }
    static const ICoreWebView2WebResourceRequestedEventArgsVtbl& vtable() {
        static const ICoreWebView2WebResourceRequestedEventArgsVtbl table = [] {
            ICoreWebView2WebResourceRequestedEventArgsVtbl v;
            fill_unknown<ICoreWebView2WebResourceRequestedEventArgs>(v);
            v.get_Request = [](ICoreWebView2WebResourceRequestedEventArgs* a,
                               ICoreWebView2WebResourceRequest** out) -> HRESULT {
                if (out == nullptr) return E_POINTER;
                // Hands out a new reference, which the caller releases.
                auto* request = self<ResourceArgs>(a)->request;
                ++request->refs;
                *out = as<ICoreWebView2WebResourceRequest>(request);
                return S_OK;
            };
            v.put_Response = [](ICoreWebView2WebResourceRequestedEventArgs* a,
                                ICoreWebView2WebResourceResponse* response) -> HRESULT {
                auto* args = self<ResourceArgs>(a);
                // Only responses made by our environment are ours to read.
                if (response != nullptr && response->lpVtbl != &Response::vtable()) return E_INVALIDARG;
                // The new response gets its reference before the old one is dropped, so putting
                // the same response twice does not destroy it. A null response clears the slot.
                if (response != nullptr) response->lpVtbl->AddRef(response);
                unref(args->response);
                args->response = self<Response>(response);
                return S_OK;
            };
            v.get_ResourceContext = [](ICoreWebView2WebResourceRequestedEventArgs*,
                                       COREWEBVIEW2_WEB_RESOURCE_CONTEXT* out) -> HRESULT {
                if (out == nullptr) return E_POINTER;
                *out = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT;
                return S_OK;
            };
            return v;
        }();
        return table;
    }
};

// cancel starts false; handlers may set it, and WebView::navigate reads it after they have run.
struct NavigationArgs : Object {
    std::wstring uri;
    bool user = false;
    bool cancel = false;
    static const ICoreWebView2NavigationStartingEventArgsVtbl& vtable() {
        static const ICoreWebView2NavigationStartingEventArgsVtbl table = [] {
            ICoreWebView2NavigationStartingEventArgsVtbl v;
            fill_unknown<ICoreWebView2NavigationStartingEventArgs>(v);
            v.get_Uri = [](ICoreWebView2NavigationStartingEventArgs* a, LPWSTR* out) -> HRESULT {
                return give_text(self<NavigationArgs>(a)->uri, out);
            };
            v.get_IsUserInitiated = [](ICoreWebView2NavigationStartingEventArgs* a, BOOL* out) -> HRESULT {
                if (out == nullptr) return E_POINTER;
                *out = self<NavigationArgs>(a)->user;
                return S_OK;
            };
            v.get_Cancel = [](ICoreWebView2NavigationStartingEventArgs* a, BOOL* out) -> HRESULT {
                if (out == nullptr) return E_POINTER;
                *out = self<NavigationArgs>(a)->cancel;
                return S_OK;
            };
            v.put_Cancel = [](ICoreWebView2NavigationStartingEventArgs* a, BOOL cancel) -> HRESULT {
                self<NavigationArgs>(a)->cancel = cancel != FALSE;
                return S_OK;
            };
            return v;
        }();
        return table;
    }
};

// handled starts false; new_window reads it after the handlers have run.
struct NewWindowArgs : Object {
    std::wstring uri;
    bool user = false;
    bool handled = false;
    static const ICoreWebView2NewWindowRequestedEventArgsVtbl& vtable() {
        static const ICoreWebView2NewWindowRequestedEventArgsVtbl table = [] {
            ICoreWebView2NewWindowRequestedEventArgsVtbl v;
            fill_unknown<ICoreWebView2NewWindowRequestedEventArgs>(v);
            v.get_Uri = [](ICoreWebView2NewWindowRequestedEventArgs* a, LPWSTR* out) -> HRESULT {
                return give_text(self<NewWindowArgs>(a)->uri, out);
            };
            v.get_IsUserInitiated = [](ICoreWebView2NewWindowRequestedEventArgs* a, BOOL* out) -> HRESULT {
                if (out == nullptr) return E_POINTER;
                *out = self<NewWindowArgs>(a)->user;
                return S_OK;
            };
            v.get_Handled = [](ICoreWebView2NewWindowRequestedEventArgs* a, BOOL* out) -> HRESULT {
                if (out == nullptr) return E_POINTER;
                *out = self<NewWindowArgs>(a)->handled;
                return S_OK;
            };
            v.put_Handled = [](ICoreWebView2NewWindowRequestedEventArgs* a, BOOL handled) -> HRESULT {
                self<NewWindowArgs>(a)->handled = handled != FALSE;
                return S_OK;
            };
            return v;
        }();
        return table;
    }
};

// text is set only for a string message; json_text always holds the message's JSON form.
struct MessageArgs : Object {
    std::wstring source;
    std::optional<std::wstring> text;  // none: a message that is not a string
    std::wstring json_text;
    static const ICoreWebView2WebMessageReceivedEventArgsVtbl& vtable() {
        static const ICoreWebView2WebMessageReceivedEventArgsVtbl table = [] {
            ICoreWebView2WebMessageReceivedEventArgsVtbl v;
            fill_unknown<ICoreWebView2WebMessageReceivedEventArgs>(v);
            v.get_Source = [](ICoreWebView2WebMessageReceivedEventArgs* a, LPWSTR* out) -> HRESULT {
                return give_text(self<MessageArgs>(a)->source, out);
            };
            v.TryGetWebMessageAsString = [](ICoreWebView2WebMessageReceivedEventArgs* a, LPWSTR* out) -> HRESULT {
                if (out == nullptr) return E_POINTER;
                auto* args = self<MessageArgs>(a);
                // For a message that is not a string, out becomes null and the call fails with
                // E_INVALIDARG, so a caller testing FAILED skips it.
                if (!args->text) {
                    *out = nullptr;
                    return E_INVALIDARG;
                }
                return give_text(*args->text, out);
            };
            v.get_WebMessageAsJson = [](ICoreWebView2WebMessageReceivedEventArgs* a, LPWSTR* out) -> HRESULT {
                return give_text(self<MessageArgs>(a)->json_text, out);
            };
            return v;
        }();
        return table;
    }
};

// Made together with its settings in CreateCoreWebView2Controller. source starts as about:blank
// and changes only when a navigation is not cancelled.
struct WebView : Object {
    Settings* settings = nullptr;
    std::wstring source = L"about:blank";
    // Patterns from AddWebResourceRequestedFilter, which fetch matches URIs against.
    std::vector<std::wstring> filters;
    INT64 next_token = 1;
    Handlers<ICoreWebView2WebResourceRequestedEventHandler> resource_requested;
    Handlers<ICoreWebView2NavigationStartingEventHandler> navigation_starting;
    Handlers<ICoreWebView2NewWindowRequestedEventHandler> new_window_requested;
    Handlers<ICoreWebView2WebMessageReceivedEventHandler> message_received;
    Handlers<ICoreWebView2ProcessFailedEventHandler> process_failed;
    // Ids given to the completion handlers of AddScriptToExecuteOnDocumentCreated, counting up
    // from 1.
    int next_script = 1;

    static const ICoreWebView2Vtbl& vtable();
    ICoreWebView2* iface() { return as<ICoreWebView2>(this); }

    // A navigation as the runtime starts one: the shell may cancel it;
    // otherwise its URI becomes the source.
    bool navigate(const std::wstring& uri, bool user) {
        auto* args = make<NavigationArgs>(IID_ICoreWebView2NavigationStartingEventArgs);
        args->uri = uri;
        args->user = user;
        navigation_starting.invoke(iface(), as<ICoreWebView2NavigationStartingEventArgs>(args));
        const bool cancelled = args->cancel;
        unref(args);
        if (!cancelled) source = uri;
        return cancelled;
    }
};

// '*' matches any run of characters; the rest is compared as is.
bool matches(std::wstring_view pattern, std::wstring_view text) {
    if (pattern.empty()) return text.empty();
    if (pattern.front() == L'*') {
        for (std::size_t skip = 0; skip <= text.size(); ++skip)
            if (matches(pattern.substr(1), text.substr(skip))) return true;
        return false;
    }
    return !text.empty() && text.front() == pattern.front() && matches(pattern.substr(1), text.substr(1));
}

// Makes the add/remove pair for one event; add draws on the webview's shared token counter.
#define RAVO_EVENT(name, field, handler_type)                                                       \
    v.add_##name = [](ICoreWebView2* w, handler_type* handler, EventRegistrationToken* token) -> HRESULT { \
        auto* view = self<WebView>(w);                                                               \
        return view->field.add(handler, token, view->next_token);                                   \
    };                                                                                               \
    v.remove_##name = [](ICoreWebView2* w, EventRegistrationToken token) -> HRESULT {               \
        return self<WebView>(w)->field.remove(token);                                                \
    };

const ICoreWebView2Vtbl& WebView::vtable() {
    static const ICoreWebView2Vtbl table = [] {
        ICoreWebView2Vtbl v;
        fill_unknown<ICoreWebView2>(v);
        v.get_Settings = [](ICoreWebView2* w, ICoreWebView2Settings** out) -> HRESULT {
            if (out == nullptr) return E_POINTER;
            auto* settings = self<WebView>(w)->settings;
            // Hands out a new reference on the settings.
            ++settings->refs;
            *out = as<ICoreWebView2Settings>(settings);
            return S_OK;
        };
        v.get_Source = [](ICoreWebView2* w, LPWSTR* out) -> HRESULT { return give_text(self<WebView>(w)->source, out); };
        v.Navigate = [](ICoreWebView2* w, LPCWSTR uri) -> HRESULT {
            // The thread check comes first, so a call from another thread changes nothing.
            if (on_wrong_thread("Navigate")) return RPC_E_WRONG_THREAD;
            if (uri == nullptr) return E_INVALIDARG;
            // The navigate event reaches the test before NavigationStarting, which runs later from
            // the loop with user set to false.
            send_line({{"event", "navigate"}, {"uri", utf8(uri)}});
            // The navigation starts after the call returns, as the runtime's does.
            std::wstring target = uri;
            auto* view = self<WebView>(w);
            // The extra reference keeps the webview alive until the posted call has run and
            // dropped it.
            ++view->refs;
            post_to_ui([view, target]() mutable {
                view->navigate(target, false);
                unref(view);
            });
            return S_OK;
        };
        RAVO_EVENT(NavigationStarting, navigation_starting, ICoreWebView2NavigationStartingEventHandler)
        RAVO_EVENT(NewWindowRequested, new_window_requested, ICoreWebView2NewWindowRequestedEventHandler)
        RAVO_EVENT(WebMessageReceived, message_received, ICoreWebView2WebMessageReceivedEventHandler)
        RAVO_EVENT(ProcessFailed, process_failed, ICoreWebView2ProcessFailedEventHandler)
        RAVO_EVENT(WebResourceRequested, resource_requested, ICoreWebView2WebResourceRequestedEventHandler)
        v.AddWebResourceRequestedFilter = [](ICoreWebView2* w, LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT) -> HRESULT {
            if (uri == nullptr) return E_INVALIDARG;
            self<WebView>(w)->filters.emplace_back(uri);
            send_line({{"event", "filter"}, {"uri", utf8(uri)}});
            return S_OK;
        };
        v.AddScriptToExecuteOnDocumentCreated =
            [](ICoreWebView2* w, LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler)
            -> HRESULT {
            if (on_wrong_thread("AddScriptToExecuteOnDocumentCreated")) return RPC_E_WRONG_THREAD;
            if (script == nullptr) return E_INVALIDARG;
            send_line({{"event", "script"}, {"text", utf8(script)}});
            // The completion handler is called later from the loop with S_OK and the id as text
            // ("1", "2", ...). Our reference keeps it alive until then.
            if (handler != nullptr) {
                handler->lpVtbl->AddRef(handler);
                const std::wstring id = std::to_wstring(self<WebView>(w)->next_script++);
                post_to_ui([handler, id] {
                    handler->lpVtbl->Invoke(handler, S_OK, id.c_str());
                    handler->lpVtbl->Release(handler);
                });
            }
            return S_OK;
        };
        // No page exists to receive the text, so it goes to the test as a message event.
        v.PostWebMessageAsString = [](ICoreWebView2*, LPCWSTR text) -> HRESULT {
            if (on_wrong_thread("PostWebMessageAsString")) return RPC_E_WRONG_THREAD;
            if (text == nullptr) return E_INVALIDARG;
            send_line({{"event", "message"}, {"text", utf8(text)}});
            return S_OK;
        };
        return v;
    }();
    return table;
}
#undef RAVO_EVENT

// Keeps what the shell set; window_report reads bounds and visible.
struct Controller : Object {
    WebView* webview = nullptr;
    HWND parent = nullptr;
    RECT bounds{};
    bool visible = true;
    bool closed = false;
    static const ICoreWebView2ControllerVtbl& vtable() {
        static const ICoreWebView2ControllerVtbl table = [] {
            ICoreWebView2ControllerVtbl v;
            fill_unknown<ICoreWebView2Controller>(v);
            v.get_IsVisible = [](ICoreWebView2Controller* c, BOOL* out) -> HRESULT {
                if (out == nullptr) return E_POINTER;
                *out = self<Controller>(c)->visible;
                return S_OK;
            };
            v.put_IsVisible = [](ICoreWebView2Controller* c, BOOL visible) -> HRESULT {
                self<Controller>(c)->visible = visible != FALSE;
                return S_OK;
            };
            v.get_Bounds = [](ICoreWebView2Controller* c, RECT* out) -> HRESULT {
                if (out == nullptr) return E_POINTER;
                *out = self<Controller>(c)->bounds;
                return S_OK;
            };
            v.put_Bounds = [](ICoreWebView2Controller* c, RECT bounds) -> HRESULT {
                self<Controller>(c)->bounds = bounds;
                return S_OK;
            };
            // Both calls are accepted and do nothing.
            v.MoveFocus = [](ICoreWebView2Controller*, COREWEBVIEW2_MOVE_FOCUS_REASON) -> HRESULT { return S_OK; };
            v.NotifyParentWindowPositionChanged = [](ICoreWebView2Controller*) -> HRESULT { return S_OK; };
            v.get_ParentWindow = [](ICoreWebView2Controller* c, HWND* out) -> HRESULT {
                if (out == nullptr) return E_POINTER;
                *out = self<Controller>(c)->parent;
                return S_OK;
            };
            // After Close, get_CoreWebView2 fails with ERROR_INVALID_STATE.
            v.Close = [](ICoreWebView2Controller* c) -> HRESULT {
                self<Controller>(c)->closed = true;
                return S_OK;
            };
            v.get_CoreWebView2 = [](ICoreWebView2Controller* c, ICoreWebView2** out) -> HRESULT {
                if (out == nullptr) return E_POINTER;
                auto* controller = self<Controller>(c);
                if (controller->closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
                ++controller->webview->refs;
                *out = controller->webview->iface();
                return S_OK;
            };
            return v;
        }();
        return table;
    }
};

// The one environment and its one controller; UI thread only.
Controller* the_controller = nullptr;

struct Environment : Object {
    static const ICoreWebView2EnvironmentVtbl& vtable() {
        static const ICoreWebView2EnvironmentVtbl table = [] {
            ICoreWebView2EnvironmentVtbl v;
            fill_unknown<ICoreWebView2Environment>(v);
            // Checks, in order, the thread, the handler, the parent window and that no controller
            // exists yet, so a second controller is refused. the_controller holds the controller's
            // creation reference. The completion runs later from the loop, after a controller
            // event; the handler gets the object without a new reference, so a shell that keeps it
            // must AddRef.
            v.CreateCoreWebView2Controller = [](ICoreWebView2Environment*, HWND parent,
                                                ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler)
                -> HRESULT {
                if (on_wrong_thread("CreateCoreWebView2Controller")) return RPC_E_WRONG_THREAD;
                if (handler == nullptr) return E_POINTER;
                if (parent == nullptr || !::IsWindow(parent)) return E_INVALIDARG;
                if (the_controller != nullptr) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
                auto* webview = make<WebView>(IID_ICoreWebView2);
                webview->settings = make<Settings>(IID_ICoreWebView2Settings);
                auto* controller = make<Controller>(IID_ICoreWebView2Controller);
                controller->webview = webview;
                controller->parent = parent;
                the_controller = controller;  // our reference, for the test's commands
                handler->lpVtbl->AddRef(handler);
                post_to_ui([handler, controller] {
                    send_line({{"event", "controller"}});
                    handler->lpVtbl->Invoke(handler, S_OK, as<ICoreWebView2Controller>(controller));
                    handler->lpVtbl->Release(handler);
                });
                return S_OK;
            };
            v.CreateWebResourceResponse = [](ICoreWebView2Environment*, IStream* content, int status, LPCWSTR reason,
                                             LPCWSTR headers, ICoreWebView2WebResourceResponse** out) -> HRESULT {
                if (out == nullptr) return E_POINTER;
                // The response goes out with its one creation reference, which the caller owns.
                auto* response = make<Response>(IID_ICoreWebView2WebResourceResponse);
                response->content = content;
                // Takes its own reference on the stream; a null reason or null headers become
                // empty text.
                if (content != nullptr) content->lpVtbl->AddRef(content);
                response->status = status;
                response->reason = reason != nullptr ? reason : L"";
                response->headers = headers != nullptr ? headers : L"";
                *out = as<ICoreWebView2WebResourceResponse>(response);
                return S_OK;
            };
            v.get_BrowserVersionString = [](ICoreWebView2Environment*, LPWSTR* out) -> HRESULT {
                return give_text(L"0.0.0.0 stand-in", out);
            };
            return v;
        }();
        return table;
    }
};

// ---- the test's commands, run on the UI thread ---------------------------

HWND main_window() {
    // Uses the root ancestor of the controller's parent, so a child window given as parent still
    // yields the top-level window.
    return the_controller != nullptr ? ::GetAncestor(the_controller->parent, GA_ROOT) : nullptr;
}

json pair(long a, long b) { return json::array({a, b}); }

// Reports the readings a user would see: title, client size, frame size, minimum tracking size,
// icon, DPI and the webview's bounds.
json window_report() {
    HWND window = main_window();
    if (window == nullptr || !::IsWindow(window)) return {{"error", "no window"}};
    wchar_t title[512] = L"";
    ::GetWindowTextW(window, title, 512);
    RECT client{}, outer{};
    ::GetClientRect(window, &client);
    ::GetWindowRect(window, &outer);
    // Starts from the system's defaults and lets the window's own WM_GETMINMAXINFO change them.
    MINMAXINFO limits{};
    limits.ptMinTrackSize = {::GetSystemMetrics(SM_CXMINTRACK), ::GetSystemMetrics(SM_CYMINTRACK)};
    limits.ptMaxTrackSize = {::GetSystemMetrics(SM_CXMAXTRACK), ::GetSystemMetrics(SM_CYMAXTRACK)};
    ::SendMessageW(window, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
    // An icon counts if it is set on the window (big or small) or on its class.
    const bool has_icon = ::SendMessageW(window, WM_GETICON, ICON_BIG, 0) != 0 ||
                          ::SendMessageW(window, WM_GETICON, ICON_SMALL, 0) != 0 ||
                          ::GetClassLongPtrW(window, GCLP_HICON) != 0 || ::GetClassLongPtrW(window, GCLP_HICONSM) != 0;
    // Looked up: not every Wine has them.
    HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
    using ContextOf = DPI_AWARENESS_CONTEXT(WINAPI*)(HWND);
    using AwarenessOf = int(WINAPI*)(DPI_AWARENESS_CONTEXT);
    using DpiOf = UINT(WINAPI*)(HWND);
    auto context_of = reinterpret_cast<ContextOf>(
        reinterpret_cast<void*>(::GetProcAddress(user32, "GetWindowDpiAwarenessContext")));
    auto awareness_of = reinterpret_cast<AwarenessOf>(
        reinterpret_cast<void*>(::GetProcAddress(user32, "GetAwarenessFromDpiAwarenessContext")));
    auto dpi_of = reinterpret_cast<DpiOf>(reinterpret_cast<void*>(::GetProcAddress(user32, "GetDpiForWindow")));
    json awareness = nullptr;
    // Left null when either function is missing.
    if (context_of != nullptr && awareness_of != nullptr) awareness = awareness_of(context_of(window));
    json dpi = dpi_of != nullptr ? json(dpi_of(window)) : json(nullptr);
    // The frame is the outer size minus the client size. For example, a 656 by 519 window with a
    // 640 by 480 client area gives [16, 39].
    const long client_w = client.right - client.left, client_h = client.bottom - client.top;
    return {{"visible", ::IsWindowVisible(window) != FALSE},
            {"title", utf8(title)},
            {"client", pair(client_w, client_h)},
            {"frame", pair(outer.right - outer.left - client_w, outer.bottom - outer.top - client_h)},
            {"min_track", pair(limits.ptMinTrackSize.x, limits.ptMinTrackSize.y)},
            {"has_icon", has_icon},
            {"dpi_awareness", awareness},
            {"dpi", dpi},
            {"webview_bounds", pair(the_controller->bounds.right - the_controller->bounds.left,
                                    the_controller->bounds.bottom - the_controller->bounds.top)},
            {"webview_visible", the_controller->visible}};
}

json fetch(const std::wstring& uri) {
    WebView* view = the_controller->webview;
    bool filtered = false;
    for (const auto& filter : view->filters) filtered = filtered || matches(filter, uri);
    if (!filtered || view->resource_requested.list.empty()) return {{"unhandled", true}};
    auto* args = make<ResourceArgs>(IID_ICoreWebView2WebResourceRequestedEventArgs);
    args->request = make<Request>(IID_ICoreWebView2WebResourceRequest);
    args->request->uri = uri;
    view->resource_requested.invoke(view->iface(), as<ICoreWebView2WebResourceRequestedEventArgs>(args));
    json reply = args->response != nullptr ? args->response->report() : json{{"unhandled", true}};
    unref(args);
    return reply;
}

json post_message(const json& command) {
    WebView* view = the_controller->webview;
    auto* args = make<MessageArgs>(IID_ICoreWebView2WebMessageReceivedEventArgs);
    // The source defaults to the webview's current one.
    args->source = command.contains("source") ? widen(command["source"].get<std::string>()) : view->source;
    // With "text" the message is a string whose JSON form is the quoted string. Otherwise the
    // "json" value is dumped (null when absent) and TryGetWebMessageAsString fails.
    if (command.contains("text")) {
        args->text = widen(command["text"].get<std::string>());
        args->json_text = widen(json(command["text"]).dump());
    } else {
        args->json_text = widen(command.value("json", json()).dump());
    }
    view->message_received.invoke(view->iface(), as<ICoreWebView2WebMessageReceivedEventArgs>(args));
    unref(args);
    return {{"ok", true}};
}

json new_window(const json& command) {
    WebView* view = the_controller->webview;
    auto* args = make<NewWindowArgs>(IID_ICoreWebView2NewWindowRequestedEventArgs);
    // uri defaults to empty and user to false. The reply tells whether a handler marked the
    // request handled.
    args->uri = widen(command.value("uri", ""));
    args->user = command.value("user", false);
    view->new_window_requested.invoke(view->iface(), as<ICoreWebView2NewWindowRequestedEventArgs>(args));
    const bool handled = args->handled;
    unref(args);
    return {{"handled", handled}};
}

// The forged notification follows the version the shell set. Version 4 puts WM_CONTEXTMENU and the
// icon id in lParam and a point in wParam; older versions give the id in wParam and WM_RBUTTONUP
// in lParam. It is posted, so the shell's menu comes later from the loop, where track_popup_menu
// picks the steered item.
json tray_select(const json& command) {
    auto& rt = runtime();
    if (rt.tray.window == nullptr) return {{"error", "no tray icon"}};
    rt.menu_choice = widen(command.value("item", ""));
    // What the shell hears when the user right-clicks its icon.
    const BOOL posted =
        rt.tray.version >= NOTIFYICON_VERSION_4
            ? ::PostMessageW(rt.tray.window, rt.tray.callback, MAKEWPARAM(100, 100), MAKELPARAM(WM_CONTEXTMENU, rt.tray.id))
            : ::PostMessageW(rt.tray.window, rt.tray.callback, rt.tray.id, WM_RBUTTONUP);
    return {{"ok", posted != FALSE}};
}

// Tray commands work before any controller exists; the rest need one. Each reply carries "re" with
// the op, so the test can pair it with its command.
json run_command(const json& command) {
    const std::string op = command.value("op", "");
    json reply;
    if (the_controller == nullptr && op != "taskbar_created" && op != "tray_select") {
        reply = {{"error", "no controller"}};
    } else if (op == "settings") {
        reply = the_controller->webview->settings->report();
    } else if (op == "fetch") {
        reply = fetch(widen(command.value("uri", "")));
    } else if (op == "navigate") {
        reply = {{"cancelled", the_controller->webview->navigate(widen(command.value("uri", "")), command.value("user", false))}};
    } else if (op == "new_window") {
        reply = new_window(command);
    } else if (op == "post") {
        reply = post_message(command);
    } else if (op == "source") {
        reply = {{"source", utf8(the_controller->webview->source.c_str())}};
    } else if (op == "window") {
        reply = window_report();
    } else if (op == "close") {
        // Only posts WM_CLOSE, so ok tells whether posting succeeded, not whether the window
        // closed.
        reply = {{"ok", ::PostMessageW(main_window(), WM_CLOSE, 0, 0) != FALSE}};
    } else if (op == "tray_select") {
        reply = tray_select(command);
    } else if (op == "taskbar_created") {
        auto& rt = runtime();
        if (rt.tray.window == nullptr) {
            reply = {{"error", "no tray icon"}};
        } else {
            ::SendMessageW(rt.tray.window, ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
            reply = {{"ok", true}};
        }
    } else {
        reply = {{"error", "unknown op"}};
    }
    reply["re"] = op;
    return reply;
}

// run_sent's function belongs to the sender, which waits in SendMessage; run_posted's is deleted
// after it runs.
LRESULT CALLBACK pump_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == run_sent) {
        (*reinterpret_cast<std::function<void()>*>(lparam))();
        return 0;
    }
    if (message == run_posted) {
        auto* call = reinterpret_cast<std::function<void()>*>(lparam);
        (*call)();
        delete call;
        return 0;
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
}

// Reads bytes into pending and runs each complete line; a partial line waits for more bytes.
// Parsing with exceptions off gives a discarded value for bad JSON. SendMessage returns only after
// the UI thread has run the call, so the call may refer to command and reply on this stack. The
// reply is written here, on the reader thread.
void read_commands() {
    auto& rt = runtime();
    std::string pending;
    char buffer[4096];
    for (;;) {
        const int got = ::recv(rt.socket, buffer, sizeof(buffer), 0);
        if (got <= 0) return;  // the test went away; the program goes on
        pending.append(buffer, static_cast<std::size_t>(got));
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            json command = json::parse(line, nullptr, false);
            json reply;
            if (command.is_discarded() || !command.is_object()) {
                reply = {{"re", nullptr}, {"error", "not a JSON object"}};
            } else {
                std::function<void()> call = [&] {
                    try {
                        reply = run_command(command);
                    } catch (const std::exception& e) {
                        // Exceptions from run_command, such as a field of the wrong type, become
                        // an error reply instead of ending the reader.
                        reply = {{"re", command.value("op", "")}, {"error", e.what()}};
                    }
                };
                ::SendMessageW(rt.pump, run_sent, 0, reinterpret_cast<LPARAM>(&call));
            }
            send_line(reply);
        }
    }
}

// The port comes from RAVO_WEBVIEW2_STANDIN_PORT; without it, environment creation fails with
// E_FAIL. The socket is published and the queue taken under write_lock, then the queued lines are
// sent in order.
HRESULT connect_to_test() {
    auto& rt = runtime();
    const char* port = std::getenv("RAVO_WEBVIEW2_STANDIN_PORT");
    if (port == nullptr) return E_FAIL;
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return E_FAIL;
    SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket == INVALID_SOCKET) return HRESULT_FROM_WIN32(::WSAGetLastError());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // atoi yields 0 for text that is not a number.
    address.sin_port = ::htons(static_cast<u_short>(std::atoi(port)));
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        const int error = ::WSAGetLastError();
        ::closesocket(socket);
        return HRESULT_FROM_WIN32(error);
    }
    std::vector<std::string> unsent;
    {
        std::lock_guard lock(rt.write_lock);
        rt.socket = socket;
        unsent.swap(rt.unsent);
    }
    for (const auto& line : unsent) ::send(socket, line.data(), static_cast<int>(line.size()), 0);
    // The reader runs until the test closes the connection; it is detached and never joined.
    std::thread(read_commands).detach();
    return S_OK;
}

// ---- Shell_NotifyIconW and TrackPopupMenuEx, seen on their way ------------

const char* notify_call(DWORD message) {
    // Names for the event's "call" field; any other message is reported as "other".
    switch (message) {
    case NIM_ADD: return "add";
    case NIM_MODIFY: return "modify";
    case NIM_DELETE: return "delete";
    case NIM_SETVERSION: return "setversion";
    case NIM_SETFOCUS: return "setfocus";
    default: return "other";
    }
}

// Replaces the main module's Shell_NotifyIconW import. It reports each call, records the icon's
// window, id and callback on NIM_ADD and the version on NIM_SETVERSION, then forwards to the real
// function, or returns FALSE if that was not found.
BOOL WINAPI notify_icon(DWORD message, PNOTIFYICONDATAW data) {
    auto& rt = runtime();
    json event = {{"event", "tray"}, {"call", notify_call(message)}};
    if (data != nullptr) {
        event["id"] = data->uID;
        event["flags"] = data->uFlags;
        event["has_icon"] = (data->uFlags & NIF_ICON) != 0 && data->hIcon != nullptr;
        if ((data->uFlags & NIF_TIP) != 0) event["tip"] = utf8(data->szTip);
        if ((data->uFlags & NIF_INFO) != 0) {
            event["info_title"] = utf8(data->szInfoTitle);
            event["info"] = utf8(data->szInfo);
        }
        if (message == NIM_ADD) {
            rt.tray.window = data->hWnd;
            rt.tray.id = data->uID;
            if ((data->uFlags & NIF_MESSAGE) != 0) rt.tray.callback = data->uCallbackMessage;
        }
        if (message == NIM_SETVERSION) {
            rt.tray.version = data->uVersion;
            event["version"] = data->uVersion;
        }
    }
    send_line(event);
    return rt.real_notify != nullptr ? rt.real_notify(message, data) : FALSE;
}

// Replaces TrackPopupMenuEx. It reports the item texts, leaving out separators, and returns at
// once. For example, the host's Open, separator, Quit menu with "Quit" steered gives items
// ["Open", "Quit"] and returns 2 under TPM_RETURNCMD.
BOOL WINAPI track_popup_menu(HMENU menu, UINT flags, int x, int y, HWND window, LPTPMPARAMS params) {
    auto& rt = runtime();
    json items = json::array();
    std::optional<UINT> chosen;
    const int count = ::GetMenuItemCount(menu);
    for (int i = 0; i < count; ++i) {
        wchar_t text[256] = L"";
        MENUITEMINFOW info{};
        info.cbSize = sizeof(info);
        info.fMask = MIIM_FTYPE | MIIM_ID | MIIM_STRING;
        info.dwTypeData = text;
        info.cch = 256;
        // TRUE reads the item by position. Items that cannot be read are skipped like separators.
        if (!::GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &info) || (info.fType & MFT_SEPARATOR) != 0) continue;
        items.push_back(utf8(text));
        if (rt.menu_choice && *rt.menu_choice == text) chosen = info.wID;
    }
    send_line({{"event", "menu"}, {"items", items}});
    const bool asked = rt.menu_choice.has_value();
    // The steered choice is used up whether or not an item matched it.
    rt.menu_choice.reset();
    // No choice steered: the user dismissed the menu (the real one would
    // wait for a user who is not there).
    (void)x, (void)y, (void)params;
    if (!asked || !chosen) return 0;
    // Without TPM_RETURNCMD the choice reaches the window as a posted WM_COMMAND.
    if ((flags & TPM_RETURNCMD) != 0) return static_cast<BOOL>(*chosen);
    ::PostMessageW(window, WM_COMMAND, *chosen, 0);
    return TRUE;
}

// Points the main module's import of dll!function at `replacement`.
bool patch_import(const char* dll, const char* function, void* replacement) {
    // Walks the main module's import descriptors. The DLL name is compared without case and the
    // function name exactly. Names come from OriginalFirstThunk (or FirstThunk when it is 0), and
    // the matching FirstThunk slot gets the replacement. Imports by ordinal are skipped. Calls
    // from other modules, or through GetProcAddress, still reach the real function. Returns
    // whether at least one slot changed.
    auto* base = reinterpret_cast<BYTE*>(::GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const auto& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (directory.VirtualAddress == 0) return false;
    bool patched = false;
    for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress); d->Name != 0; ++d) {
        if (::_stricmp(reinterpret_cast<const char*>(base + d->Name), dll) != 0) continue;
        const auto* names =
            reinterpret_cast<const IMAGE_THUNK_DATA*>(base + (d->OriginalFirstThunk != 0 ? d->OriginalFirstThunk : d->FirstThunk));
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const auto* by_name = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), function) != 0) continue;
            DWORD old = 0;
            // Write access is granted just for the store, and the old protection is then restored.
            if (!::VirtualProtect(&slots->u1.Function, sizeof(slots->u1.Function), PAGE_READWRITE, &old)) continue;
            slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
            ::VirtualProtect(&slots->u1.Function, sizeof(slots->u1.Function), old, &old);
            patched = true;
        }
    }
    return patched;
}

void hook_imports() {
    auto& rt = runtime();
    // The real address is taken from shell32 itself rather than from the import slot, so
    // forwarding still works after the patch.
    rt.real_notify = reinterpret_cast<decltype(&::Shell_NotifyIconW)>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"shell32.dll"), "Shell_NotifyIconW")));
    rt.notify_hooked = patch_import("shell32.dll", "Shell_NotifyIconW", reinterpret_cast<void*>(&notify_icon));
    rt.track_hooked = patch_import("user32.dll", "TrackPopupMenuEx", reinterpret_cast<void*>(&track_popup_menu));
}

}  // namespace

extern "C" {

// Always answers with the fixed text, so a caller checking for a runtime finds one.
HRESULT STDAPICALLTYPE GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version) {
    return give_text(L"0.0.0.0 stand-in", version);
}

// Only the first call succeeds. It makes the calling thread the UI thread and creates the
// message-only pump window there, so every later call into the shell's handlers comes from this
// thread's loop. The environment event is queued and sent once connected, and a failed connection
// fails the call. The environment is made with one reference, handed to the handler from the loop
// and then released.
HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions*,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    if (handler == nullptr) return E_POINTER;
    auto& rt = runtime();
    if (rt.created.exchange(true)) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    rt.ui_thread = ::GetCurrentThreadId();
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = pump_procedure;
    window_class.hInstance = ::GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"RavoWebView2StandinPump";
    ::RegisterClassW(&window_class);
    rt.pump = ::CreateWindowExW(0, window_class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                window_class.hInstance, nullptr);
    if (rt.pump == nullptr) return HRESULT_FROM_WIN32(::GetLastError());
    send_line({{"event", "environment"},
               {"userDataFolder", user_data_folder != nullptr ? json(utf8(user_data_folder)) : json(nullptr)},
               {"hooked", {{"Shell_NotifyIconW", rt.notify_hooked}, {"TrackPopupMenuEx", rt.track_hooked}}}});
    if (const HRESULT connected = connect_to_test(); FAILED(connected)) return connected;
    auto* environment = make<Environment>(IID_ICoreWebView2Environment);
    handler->lpVtbl->AddRef(handler);
    post_to_ui([handler, environment] {
        handler->lpVtbl->Invoke(handler, S_OK, as<ICoreWebView2Environment>(environment));
        handler->lpVtbl->Release(handler);
        // The shell holds its own reference when it keeps the environment.
        as<ICoreWebView2Environment>(environment)->lpVtbl->Release(as<ICoreWebView2Environment>(environment));
    });
    return S_OK;
}

// Patches the imports as soon as the DLL is loaded, so calls the main module makes after that go
// through the replacements.
BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) hook_imports();
    return TRUE;
}

}  // extern "C"
