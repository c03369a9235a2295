/*
 * Defines the relay scripts as JavaScript source strings, each a self-invoking function. Both
 * forward string request details to the engine and ignore non-string ones.
 */
#include "shell/relay.h"

namespace ravo::shell {

// Replies arrive as the resolved value of postMessage's promise; rejections are swallowed, so
// failed requests produce no message.
const std::string_view webkit_relay_script = R"js((() => {
  const bridge = window.webkit.messageHandlers.ravoBridge;
  const deliver = (message) => {
    if (typeof message === "string")
      window.dispatchEvent(new CustomEvent("ravo:bridge-message", { detail: message }));
  };
  window.addEventListener("ravo:bridge-request", (event) => {
    if (typeof event.detail !== "string") return;
    bridge.postMessage(event.detail).then(deliver, () => {});
  });
})();)js";

// Replies arrive as separate "message" events, not as the result of postMessage.
const std::string_view webview2_relay_script = R"js((() => {
  if (window !== window.top) return;
  const bridge = window.chrome.webview;
  const deliver = (message) => {
    if (typeof message === "string")
      window.dispatchEvent(new CustomEvent("ravo:bridge-message", { detail: message }));
  };
  bridge.addEventListener("message", (event) => deliver(event.data));
  window.addEventListener("ravo:bridge-request", (event) => {
    if (typeof event.detail !== "string") return;
    bridge.postMessage(event.detail);
  });
})();)js";

}  // namespace ravo::shell
