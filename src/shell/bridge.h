#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/grants.h"

namespace ravo::shell {

struct AppContext;

// A command's answer: its result as JSON text, or the error text the page
// receives.
using CommandReply = std::expected<std::string, std::string>;
using ReplyFn = std::function<void(CommandReply)>;
// The application's own commands. May answer later and from any thread.
using OwnCommandHandler = std::function<void(std::string_view name, nlohmann::json args, ReplyFn reply)>;
// A shell command implemented here; answers at once.
using ShellCommand = std::function<CommandReply(const nlohmann::json& args)>;

// The protocol of the command bridge, without the webview. The page sends
// {"id": n, "cmd": name, "args": {...}}; every request gets exactly one reply
// message, {"kind": "reply", "id": n, "ok": true, "value": v} or
// {"kind": "reply", "id": n, "ok": false, "error": text}; events go to the
// page as {"kind": "event", "handler": h, "event": name, "id": listener,
// "payload": v}.
//
// handle_request, event_messages and clear_listeners are called on the
// shell's main thread only; the listener table needs no lock.
class Bridge {
public:
    // Without `own_commands` every own command is "Command <name> not found".
    Bridge(const GrantTable& grants, OwnCommandHandler own_commands);

    // `name` is the full name, e.g. "plugin:window|title".
    void add_shell_command(std::string name, ShellCommand command);

    // `send` receives the reply message text exactly once, possibly later
    // and on another thread (an asynchronous own command).
    void handle_request(std::string_view request_text, const Caller& caller, std::function<void(std::string)> send);

    // One message per listener of `event`, in the order they registered.
    // `payload_json` is one JSON value as text.
    std::vector<std::string> event_messages(std::string_view event, std::string_view payload_json) const;
    // A new page has replaced the old one: its handlers are gone.
    void clear_listeners();
    std::size_t listener_count() const { return listeners_.size(); }

private:
    struct Listener {
        std::string event;
        std::uint32_t handler = 0;
    };

    void dispatch(std::string_view name, nlohmann::json args, ReplyFn reply);
    CommandReply listen(const nlohmann::json& args);
    CommandReply unlisten(const nlohmann::json& args);

    const GrantTable& grants_;
    OwnCommandHandler own_commands_;
    std::map<std::string, ShellCommand, std::less<>> shell_commands_;
    std::map<std::uint32_t, Listener> listeners_;  // by event id
    std::uint32_t next_event_id_ = 1;
};

// The application's own queries, "plugin:app|name", "plugin:app|version"
// and "plugin:app|identifier", answered from `context`, which must outlive
// the bridge.
void add_app_queries(Bridge& bridge, const AppContext& context);

// The reply message for request `id` (null when the request had none).
std::string reply_message(std::optional<std::uint64_t> id, const CommandReply& reply);

// Event names hold only ASCII letters, digits, "-", "/", ":" and "_".
bool valid_event_name(std::string_view name);

}  // namespace ravo::shell
