/*
 * Runs the application on GTK and WebKitGTK. Shell::run initialises GTK, stores the context and
 * builds the Bridge with its window and app queries. It then creates the one window, whose web
 * view loads the embedded page through the app scheme, with each response carrying the policy from
 * csp_text. The page talks to the back end through a relay in a separate script world: its
 * messages reach on_bridge_message, pass through Bridge::handle_request, and come back through
 * PendingReply on the main thread. Back-end events travel from GtkEventSink through invoke_on_main
 * to PageChannel, which makes one script call per listener.
 */
#include "shell/shell.h"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/gtk/main_thread.h"
#include "shell/gtk/notification.h"
#include "shell/gtk/tray.h"
#include "shell/relay.h"

// Diagnostics of the shell go to GLib's log under this domain; set
// G_MESSAGES_DEBUG=ravo-shell to see the debug lines.
#undef G_LOG_DOMAIN
#define G_LOG_DOMAIN "ravo-shell"

namespace ravo::shell {
namespace {

// The script world in which the bridge's relay runs. The page's own world
// cannot see the message handler registered there, and the relay is only
// injected into the top frame of our own origin, so no frame but the main
// frame showing our page can reach the back end.
constexpr const char* bridge_world = "ravo-bridge";
// Must equal the detail of the "script-message-with-reply-received::ravoBridge" signal connected
// in create_main_window, or no message arrives.
constexpr const char* bridge_handler = "ravoBridge";

// Runs in the bridge world with one argument, message, taken from the "message" entry of the
// dictionary that deliver builds.
constexpr const char* deliver_script =
    "window.dispatchEvent(new CustomEvent(\"ravo:bridge-message\", { detail: message }));";

struct ObjectUnref {
    // Deleter that lets a unique_ptr hold a GObject reference, as session_bus does.
    void operator()(gpointer object) const { g_object_unref(object); }
};

bool is_own_uri(std::string_view uri) { return uri.starts_with(fmt::format("{}/", app_origin)); }

// Links the page may hand to the system browser; other schemes could start
// arbitrary handlers, so they are dropped.
bool is_external_link(std::string_view uri) {
    return uri.starts_with("https://") || uri.starts_with("http://") || uri.starts_with("mailto:");
}

// A failed launch is only logged; the page is not told.
void open_in_browser(const char* uri) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
        g_warning("opening %s in the browser: %s", uri, error ? error->message : "unknown error");
        g_clear_error(&error);
    }
}

// A reply the page is waiting for. The WebKit objects are only touched on
// the main thread, where `send` runs.
class PendingReply {
public:
    // Takes its own references on the reply and the JS context, so both outlive the signal handler
    // that supplied them.
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
    ~PendingReply() {
        // reply_ is null once send has run, so an answered reply leaves nothing to release here.
        if (!reply_) return;
        // Never answered (a command dropped its reply): release on the main
        // thread, where WebKit answers the page with undefined.
        auto* reply = reply_;
        auto* context = context_;
        invoke_on_main([reply, context] {
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    // Must run on the main thread. The first call answers and releases; later calls do nothing
    // because reply_ is then null.
    void send(const std::string& message) {
        if (!reply_) return;
        // The page receives the whole reply message as one JS string.
        JSCValue* value = jsc_value_new_string(context_, message.c_str());
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(value);
        webkit_script_message_reply_unref(reply_);
        g_object_unref(context_);
        reply_ = nullptr;
        context_ = nullptr;
    }

private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

// The page side of the shell: the bridge protocol and the view it talks to.
// Main thread only; the event sink reaches it through invoke_on_main.
struct PageChannel {
    // Created by Shell::run before the window exists; until then every event is dropped.
    std::unique_ptr<Bridge> bridge;
    // Not owned; the window's destroy handler clears it.
    WebKitWebView* view = nullptr;

    bool page_is_own() const {
        // Judged by the view's current URI, so a view with no URI yet counts as not ours.
        const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
        return uri && is_own_uri(uri);
    }

    void deliver(const std::string& message) {
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&args, "{sv}", "message", g_variant_new_string(message.c_str()));
        // Fire and forget: the -1 length marks the script as null-terminated, and the callback
        // only frees the result and logs a failure at debug level.
        webkit_web_view_call_async_javascript_function(
            view, deliver_script, -1, g_variant_builder_end(&args), bridge_world, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer) {
                GError* error = nullptr;
                JSCValue* value =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (value) g_object_unref(value);
                if (error) {
                    g_debug("event delivery: %s", error->message);
                    g_clear_error(&error);
                }
            },
            nullptr);
    }

    void emit(std::string_view event, std::string_view payload) {
        // Events are dropped before the bridge exists, after the view is gone, or while the view
        // shows a page outside our origin.
        if (!bridge || !view || !page_is_own()) return;
        auto messages = bridge->event_messages(event, payload);
        g_debug("event %.*s to %zu listener(s)", static_cast<int>(event.size()), event.data(), messages.size());
        for (const auto& message : messages) deliver(message);
    }
};

class GtkEventSink final : public EventSink {
public:
    // Holds the channel weakly, so a sink the back end keeps after the shell is gone sends
    // nothing.
    explicit GtkEventSink(std::weak_ptr<PageChannel> channel) : channel_(std::move(channel)) {}
    void emit(std::string_view event, std::string payload_json) override {
        // The event and payload are copied into the closure because the caller's string_view may
        // not live until the closure runs on the main thread.
        invoke_on_main([channel = channel_, event = std::string(event), payload = std::move(payload_json)] {
            if (auto c = channel.lock()) c->emit(event, payload);
        });
    }

private:
    std::weak_ptr<PageChannel> channel_;
};

GdkPixbuf* pixbuf_of(const RgbaImage& image) {
    // The bytes are wrapped without copying, so image.rgba must stay valid as long as the pixbuf.
    // The pixbuf takes its own reference, which lets this one go. The row stride is four bytes per
    // pixel, 1024 for a 256-pixel-wide image.
    GBytes* bytes = g_bytes_new_static(image.rgba.data(), image.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                  static_cast<int>(image.height), static_cast<int>(image.width * 4));
    g_bytes_unref(bytes);
    return pixbuf;
}

// Bare JSON literals, as the boolean query replies need.
std::string json_bool(bool value) { return value ? "true" : "false"; }

}  // namespace

class MainWindow final : public Window {
public:
    // Holds the widget and view without owning them; forget clears both on destroy.
    MainWindow(std::string label, GtkWidget* window, WebKitWebView* view)
        : label_(std::move(label)), window_(window), view_(view) {}
    std::string_view label() const override { return label_; }
    Result<void> show() override {
        // Each action fails once forget has run.
        if (!window_) return fail(ErrorKind::shell, "the window is gone");
        gtk_widget_show(window_);
        return {};
    }
    Result<void> hide() override {
        if (!window_) return fail(ErrorKind::shell, "the window is gone");
        gtk_widget_hide(window_);
        return {};
    }
    Result<void> minimize() override {
        if (!window_) return fail(ErrorKind::shell, "the window is gone");
        gtk_window_iconify(GTK_WINDOW(window_));
        return {};
    }
    Result<void> set_focus() override {
        if (!window_) return fail(ErrorKind::shell, "the window is gone");
        GdkWindow* gdk = gtk_widget_get_window(window_);
        // A window that is not realized or not visible cannot take focus and is reported as not
        // shown.
        if (!gdk || !gtk_widget_get_visible(window_)) return fail(ErrorKind::shell, "the window is not shown");
        gdk_window_focus(gdk, GDK_CURRENT_TIME);
        return {};
    }

    GtkWidget* widget() const { return window_; }
    WebKitWebView* view() const { return view_; }
    // Called from the destroy handler so that nothing touches the destroyed widgets afterwards;
    // Shell::window then returns null for this label.
    void forget() {
        window_ = nullptr;
        view_ = nullptr;
    }

private:
    std::string label_;
    GtkWidget* window_;
    WebKitWebView* view_;
};

struct Shell::Impl {
    // Declared before sink, which is built from it and holds it only weakly.
    std::shared_ptr<PageChannel> channel = std::make_shared<PageChannel>();
    std::shared_ptr<GtkEventSink> sink = std::make_shared<GtkEventSink>(channel);
    // Receives close requests, focus changes and the destruction of the main window.
    std::function<void(Window&, WindowEvent&)> window_hook;
    std::function<Result<void>(ShellHandle&)> setup_hook;
    // Passed to the Bridge when run creates it, so it must be set before run.
    OwnCommandHandler command_handler;
    // Set by enable_notifications and allow_automation; each takes effect only if set before run.
    bool notifications = false;
    bool automation = false;

    // The session bus, held from start-up to the end. GLib shares one
    // connection and closes it when its last user lets go; GTK and WebKit
    // each take it for a moment while the window is made, and a g_bus_get
    // that meets the connection as it closes hands back a dead one (the
    // tray icon then never registers). Held here, it is opened once and
    // every user, the tray among them, shares the live one. Null without a
    // session bus.
    std::unique_ptr<GDBusConnection, ObjectUnref> session_bus;

    // Kept on the heap so its address stays fixed: the Bridge keeps a reference to its grants, and
    // the app queries keep one to the context itself.
    std::unique_ptr<AppContext> context;
    std::unique_ptr<MainWindow> main_window;
    // Trays live as long as the Shell.
    std::vector<std::unique_ptr<Tray>> trays;
    // Non-null only while run is inside the main loop; exit and the destroy handler quit the loop
    // only then.
    GMainLoop* loop = nullptr;
    // Set by exit and returned by run.
    int exit_code = 0;

    void send_window_event(WindowEvent& event) {
        // Does nothing without a hook or a window.
        if (window_hook && main_window) window_hook(*main_window, event);
    }

    Result<void> create_main_window(const WindowConfig& config);
    void serve(WebKitURISchemeRequest* request);
    void on_bridge_message(JSCValue* value, WebKitScriptMessageReply* reply);
    void on_automation_started(WebKitAutomationSession* session);
    void add_window_queries();
};

void Shell::Impl::serve(WebKitURISchemeRequest* request) {
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    std::string path = webkit_uri_scheme_request_get_path(request);
    std::optional<std::string> body;
    // Only URIs under our origin are served. Any other request on the scheme, or a path the assets
    // lack, gets a 404.
    if (is_own_uri(uri)) body = context->assets.get(path);

    // The body is copied into the GBytes; the 404 body is the 9 static bytes of "Not Found".
    GBytes* bytes = body ? g_bytes_new(body->data(), body->size()) : g_bytes_new_static("Not Found", 9);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, body ? 200 : 404, nullptr);
    webkit_uri_scheme_response_set_content_type(response,
                                                body ? std::string(mime_type_for(path)).c_str() : "text/plain");
    // Every response, 404 included, carries the policy computed for its path.
    std::string policy = csp_text(*context, path);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    // Releases this function's own references once the response has been handed over.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
    g_debug("served %s (%s)", uri.data(), body ? "200" : "404");
    // The policy is logged only for HTML pages actually served.
    if (body && path.ends_with(".html")) g_debug("policy of %s: %s", path.c_str(), policy.c_str());
}

void Shell::Impl::on_bridge_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    // Shared so the reply survives however long the command takes; every copy of send refers to
    // the same PendingReply.
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    auto send = [pending](std::string message) {
        // Hops to the main thread, since the bridge may call send from another thread.
        invoke_on_main([pending, message = std::move(message)] { pending->send(message); });
    };
    // The relay only exists in our own page's top frame; a page that has
    // somehow become another is answered with nothing but a refusal.
    if (!channel->page_is_own() || !jsc_value_is_string(value)) {
        g_warning("bridge: message refused (not from the application's page)");
        // A refused message has no parsed id, so its reply carries a null id.
        send(reply_message(std::nullopt, std::unexpected(std::string("bridge message refused"))));
        return;
    }
    char* text = jsc_value_to_string(value);
    // A null conversion becomes an empty request, which handle_request answers as invalid.
    std::string request = text ? text : "";
    g_free(text);
    // The window label serves as both the window and the webview label. The origin is local
    // because page_is_own passed, so with the default grants this caller matches window "main".
    Caller caller{main_window->label(), main_window->label(), Origin::local};
    channel->bridge->handle_request(request, caller, [send, request](std::string message) {
        // Logs at most 120 characters each of the request and the reply.
        g_debug("bridge: %s -> %.120s", request.substr(0, 120).c_str(), message.c_str());
        send(std::move(message));
    });
}

// The driver's session gets the one window there is; it never opens another.
void Shell::Impl::on_automation_started(WebKitAutomationSession* session) {
    g_debug("automation session started");
    // The session is told the product name and package version, e.g. 0.1.0 as major 0, minor 1,
    // patch 0.
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, context->product_name.c_str());
    webkit_application_info_set_version(info, context->package.version.major, context->package.version.minor,
                                        context->package.version.patch);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // Each request for a new view gets the existing one, or null once the window is gone.
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                         auto* impl = static_cast<Impl*>(data);
                         return impl->main_window ? impl->main_window->view() : nullptr;
                     }),
                     this);
}

void Shell::Impl::add_window_queries() {
    auto& bridge = *channel->bridge;
    // Resolved on every call, so a query made after the window is destroyed answers "window not
    // found".
    auto window = [this]() -> GtkWindow* {
        return main_window && main_window->widget() ? GTK_WINDOW(main_window->widget()) : nullptr;
    };
    // The GDK state bits, all clear while the window has no GDK window.
    auto state = [window]() -> GdkWindowState {
        GtkWindow* w = window();
        GdkWindow* gdk = w ? gtk_widget_get_window(GTK_WIDGET(w)) : nullptr;
        return gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
    };
    // Registers "plugin:window|<name>". Only the names registered below answer, so a granted query
    // without an entry here, such as inner_position, gets "Command inner_position not found".
    auto query = [&bridge, window](std::string name, std::function<std::string(GtkWindow*)> fn) {
        bridge.add_shell_command("plugin:window|" + name, [window, fn](const nlohmann::json&) -> CommandReply {
            GtkWindow* w = window();
            if (!w) return std::unexpected(std::string("window not found"));
            return fn(w);
        });
    };
    // A window without a title answers "".
    query("title",
          [](GtkWindow* w) { return nlohmann::json(gtk_window_get_title(w) ? gtk_window_get_title(w) : "").dump(); });
    query("is_visible", [](GtkWindow* w) { return json_bool(gtk_widget_get_visible(GTK_WIDGET(w))); });
    query("is_focused", [](GtkWindow* w) { return json_bool(gtk_window_is_active(w)); });
    query("is_maximized", [](GtkWindow* w) { return json_bool(gtk_window_is_maximized(w)); });
    query("is_minimized", [state](GtkWindow*) { return json_bool(state() & GDK_WINDOW_STATE_ICONIFIED); });
    query("is_fullscreen", [state](GtkWindow*) { return json_bool(state() & GDK_WINDOW_STATE_FULLSCREEN); });
    query("is_decorated", [](GtkWindow* w) { return json_bool(gtk_window_get_decorated(w)); });
    query("is_resizable", [](GtkWindow* w) { return json_bool(gtk_window_get_resizable(w)); });
    // Formatted as a float, e.g. scale 2 gives "2.0".
    query("scale_factor", [](GtkWindow* w) { return fmt::format("{}.0", gtk_widget_get_scale_factor(GTK_WIDGET(w))); });
    // The size of the child web view in device pixels: a 1180 by 760 allocation at scale 2 answers
    // {"width":2360,"height":1520}. A window with no child answers zeros.
    query("inner_size", [](GtkWindow* w) {
        int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
        int width = child ? gtk_widget_get_allocated_width(child) : 0;
        int height = child ? gtk_widget_get_allocated_height(child) : 0;
        return fmt::format(R"({{"width":{},"height":{}}})", width * scale, height * scale);
    });
    // The size GTK reports for the window, scaled the same way.
    query("outer_size", [](GtkWindow* w) {
        int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
        int width = 0, height = 0;
        gtk_window_get_size(w, &width, &height);
        return fmt::format(R"({{"width":{},"height":{}}})", width * scale, height * scale);
    });
    // The app queries are added here too, reading the context that run stored.
    add_app_queries(bridge, *context);
}

Result<void> Shell::Impl::create_main_window(const WindowConfig& config) {
    // The view gets a web context of its own, so the scheme handler, automation flag and security
    // registrations apply only to it.
    WebKitWebContext* web_context = webkit_web_context_new();
    // One page that never navigates, its files already in memory: no
    // back-forward cache and the smallest resource caches.
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // Requests on the app scheme go to serve, with this Impl as data.
    webkit_web_context_register_uri_scheme(
        web_context, std::string(app_scheme).c_str(),
        [](WebKitURISchemeRequest* request, gpointer data) { static_cast<Impl*>(data)->serve(request); }, this,
        nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(app_scheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(app_scheme).c_str());
    // Automation stays off unless allow_automation was called before run.
    if (automation) {
        webkit_web_context_set_automation_allowed(web_context, TRUE);
        g_signal_connect(web_context, "automation-started",
                         G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                             static_cast<Impl*>(data)->on_automation_started(session);
                         }),
                         this);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Registered with reply, so each message arrives with a WebKitScriptMessageReply for
    // PendingReply to answer.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, bridge_handler, bridge_world);
    g_signal_connect(content, "script-message-with-reply-received::ravoBridge",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) -> gboolean {
                         static_cast<Impl*>(data)->on_bridge_message(value, reply);
                         // TRUE tells WebKit that the reply has been taken and will be answered.
                         return TRUE;
                     }),
                     this);
    std::string own_pages = fmt::format("{}/*", app_origin);
    const char* allow[] = {own_pages.c_str(), nullptr};
    WebKitUserScript* relay =
        webkit_user_script_new_for_world(std::string(webkit_relay_script).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge_world, allow, nullptr);
    webkit_user_content_manager_add_script(content, relay);
    webkit_user_script_unref(relay);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, TRUE);
#ifdef NDEBUG
    // Developer extras are on only in builds without NDEBUG.
    webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
    // Scripts cannot open windows on their own.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                              content, "settings", settings, "is-controlled-by-automation",
                                              automation ? TRUE : FALSE, nullptr));
    // The view holds its own references to these objects, so the local ones are dropped.
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(web_context);

    g_signal_connect(view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) -> gboolean {
                         // Other decisions, such as responses, get WebKit's default handling.
                         if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                             type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
                             return FALSE;
                         WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
                             WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                         const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                         std::string_view target = uri ? uri : "";
                         // Only navigation within our origin proceeds; a new-window request is
                         // always ignored, even for our origin.
                         if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_uri(target)) {
                             webkit_policy_decision_use(decision);
                             return TRUE;
                         }
                         // Nothing leaves our origin inside the app and no second
                         // window opens; a link the user follows goes to the browser.
                         if (webkit_navigation_action_is_user_gesture(action) && is_external_link(target))
                             open_in_browser(uri);
                         webkit_policy_decision_ignore(decision);
                         return TRUE;
                     }),
                     nullptr);
    // Returning null means no new view is created for window.open or similar requests.
    g_signal_connect(
        view, "create",
        G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
                         auto* impl = static_cast<Impl*>(data);
                         // A new document has none of the old one's handlers.
                         if (event == WEBKIT_LOAD_COMMITTED) impl->channel->bridge->clear_listeners();
                         if (event == WEBKIT_LOAD_FINISHED) g_debug("page loaded: %s", webkit_web_view_get_uri(v));
                     }),
                     this);
    g_signal_connect(view, "load-failed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) -> gboolean {
                         g_warning("page failed to load: %s: %s", uri, error ? error->message : "");
                         // FALSE leaves WebKit's default failure handling in place.
                         return FALSE;
                     }),
                     nullptr);
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason, gpointer) {
                         g_warning("web process ended; reloading the page");
                         // After a crash the same page reloads, which commits a new load and so
                         // clears the old listeners.
                         webkit_web_view_reload(v);
                     }),
                     nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
    // Only a minimum size is set (760 by 640 for the main window), and no maximum.
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
    // WindowConfig defaults centered to true.
    if (config.centered) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    if (context->default_window_icon) {
        // The window keeps its own reference to the icon, so the local one is dropped.
        GdkPixbuf* icon = pixbuf_of(*context->default_window_icon);
        gtk_window_set_icon(GTK_WINDOW(window), icon);
        g_object_unref(icon);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    main_window = std::make_unique<MainWindow>(config.label, window, view);
    // From here on, events can reach the page.
    channel->view = view;

    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         auto* impl = static_cast<Impl*>(data);
                         WindowEvent event(WindowEventKind::close_requested);
                         impl->send_window_event(event);
                         // TRUE stops GTK from destroying the window, so a hook that prevents the
                         // close keeps the window open.
                         return event.close_prevented();
                     }),
                     this);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         WindowEvent event(WindowEventKind::focused);
                         static_cast<Impl*>(data)->send_window_event(event);
                         // FALSE lets GTK's own focus handling run as well.
                         return FALSE;
                     }),
                     this);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         WindowEvent event(WindowEventKind::unfocused);
                         static_cast<Impl*>(data)->send_window_event(event);
                         return FALSE;
                     }),
                     this);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* impl = static_cast<Impl*>(data);
                         WindowEvent event(WindowEventKind::destroyed);
                         impl->send_window_event(event);
                         // The hook runs first and still sees the window, before forget clears its
                         // pointers.
                         impl->main_window->forget();
                         impl->channel->view = nullptr;
                         // The only window is gone: the application ends.
                         if (impl->loop) g_main_loop_quit(impl->loop);
                     }),
                     this);

    webkit_web_view_load_uri(view, fmt::format("{}{}", app_origin, config.page).c_str());
    gtk_widget_show_all(window);
    return {};
}

Shell::Shell() : impl_(std::make_unique<Impl>()) {}
Shell::~Shell() = default;

// The sink can be taken before run; events sent before the bridge and page exist are dropped.
std::shared_ptr<EventSink> Shell::event_sink() const { return impl_->sink; }
void Shell::enable_notifications() { impl_->notifications = true; }
void Shell::allow_automation() { impl_->automation = true; }
void Shell::set_window_event_hook(std::function<void(Window&, WindowEvent&)> hook) {
    impl_->window_hook = std::move(hook);
}
void Shell::set_setup_hook(std::function<Result<void>(ShellHandle&)> hook) { impl_->setup_hook = std::move(hook); }
void Shell::set_command_handler(OwnCommandHandler handler) { impl_->command_handler = std::move(handler); }
// The GTK shell has no log lines of its own, and WebKitGTK keeps its data
// where it does by default.
void Shell::set_log_hook(std::function<void(std::string_view)>) {}
void Shell::set_engine_data_dir(std::filesystem::path) {}

Result<int> Shell::run(AppContext context) {
    g_set_prgname("ravo-desktop-client");
    // Fails without a display, before anything else is set up.
    if (!gtk_init_check(nullptr, nullptr)) return fail(ErrorKind::shell, "cannot open the display");
    // A failed connection leaves session_bus null, and the shell then runs without a bus.
    impl_->session_bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    // The context moves into Impl, where its address stays fixed for the Bridge and the queries.
    impl_->context = std::make_unique<AppContext>(std::move(context));
    AppContext& ctx = *impl_->context;
    g_set_application_name(ctx.product_name.c_str());
    if (impl_->notifications) init_notifications(ctx.product_name.c_str());

    // The Bridge must exist before add_window_queries runs and before the window is made, since
    // the window's handlers use it.
    impl_->channel->bridge = std::make_unique<Bridge>(ctx.grants, impl_->command_handler);
    impl_->add_window_queries();

    const WindowConfig* config = ctx.window("main");
    // A context without a window labelled "main" is refused before any window is made.
    if (!config) return fail(ErrorKind::shell, "the context declares no window `main`");
    if (auto created = impl_->create_main_window(*config); !created) return std::unexpected(created.error());

    impl_->loop = g_main_loop_new(nullptr, FALSE);
    // The setup hook runs after the window exists and before the loop starts. A failure returns at
    // once, its text prefixed with "setup: ".
    if (impl_->setup_hook)
        if (auto setup = impl_->setup_hook(*this); !setup)
            return fail(ErrorKind::shell, fmt::format("setup: {}", setup.error().display()));
    // Blocks until exit or the window's destroy handler quits the loop.
    g_main_loop_run(impl_->loop);
    g_main_loop_unref(impl_->loop);
    impl_->loop = nullptr;
    return impl_->exit_code;
}

Window* Shell::window(std::string_view label) {
    // Only "main" can be found, and only while its widget exists.
    if (impl_->main_window && impl_->main_window->widget() && impl_->main_window->label() == label)
        return impl_->main_window.get();
    return nullptr;
}

Result<void> Shell::create_tray(TraySpec spec, std::function<void(std::string_view id)> on_menu) {
    auto tray = make_tray(spec, std::move(on_menu));
    if (!tray) return std::unexpected(tray.error());
    // Kept in trays for the Shell's lifetime so the tray stays alive.
    impl_->trays.push_back(std::move(*tray));
    return {};
}

Result<void> Shell::show_notification(std::string_view title, std::string_view body) {
    // Refused unless enable_notifications was called, even when libnotify itself could show the
    // notification.
    if (!impl_->notifications) return fail(ErrorKind::shell, "notifications are not enabled");
    return show_desktop_notification(title, body);
}

// The tray icon is a StatusNotifierItem (AppIndicator): only a host that
// registered with the session's StatusNotifierWatcher shows it. No bus, no
// watcher, or a watcher without a host: nobody shows it.
bool Shell::tray_shown() {
    GDBusConnection* bus = impl_->session_bus.get();
    if (!bus) return false;
    GError* error = nullptr;
    // Reads the IsStatusNotifierHostRegistered property with a one-second timeout, without
    // starting a watcher that is not running.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &error);
    // A missing watcher, a timeout or any other D-Bus error counts as not shown.
    if (!reply) {
        g_clear_error(&error);
        return false;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // A value of any type other than boolean also counts as not shown.
    const bool shown = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return shown;
}

void Shell::exit(int code) {
    // Before run the loop is null, so only the code is stored, and run returns it once its own
    // loop ends.
    impl_->exit_code = code;
    if (impl_->loop) g_main_loop_quit(impl_->loop);
}

}  // namespace ravo::shell
