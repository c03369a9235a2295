#pragma once

#include <string_view>

namespace ravo::shell {

// The relay scripts the back ends inject into the application's page. The
// page speaks to the shell only through DOM events: it dispatches a
// "ravo:bridge-request" CustomEvent whose detail is the request text, and
// receives every reply and event as a "ravo:bridge-message" CustomEvent
// whose detail is the message text. A relay carries these over its
// engine's channel and keeps nothing the page can reach.

// WebKitGTK: the script message handler "ravoBridge" with replies, in a
// script world of its own.
extern const std::string_view webkit_relay_script;

// WebView2: window.chrome.webview's postMessage and "message" events, in
// the top frame only (the script is injected into every frame).
extern const std::string_view webview2_relay_script;

}  // namespace ravo::shell
