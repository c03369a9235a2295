/*
 * Implements the command bridge's protocol over nlohmann::json. handle_request parses a request
 * and reads its numeric id, then checks the name against the GrantTable with check_command.
 * dispatch then sends the request either to the application's own handler or to a registered shell
 * command, and reply_message wraps every outcome with that same id. The listen and unlisten shell
 * commands fill the listener table. event_messages reads that table to turn one emitted event into
 * one message per matching listener, and clear_listeners empties it when the page is replaced.
 */
#include "shell/bridge.h"

#include <fmt/format.h>

#include "shell/context.h"
#include "support/json.h"

namespace ravo::shell {
namespace {

// The six kinds a listen target may name; listen only validates the target and does not store it.
enum class TargetKind : std::uint8_t { any, any_label, app, window, webview, webview_window };

struct EventTarget {
    TargetKind kind = TargetKind::any;
    std::optional<std::string> label;
};

// The text after "plugin:<group>|": how a shell command is named in
// "Command <name> not found".
std::string_view command_part(std::string_view name) {
    // Everything after the first '|': "plugin:window|title" gives "title", and a name with no '|'
    // comes back whole.
    auto bar = name.find('|');
    return bar == std::string_view::npos ? name : name.substr(bar + 1);
}

// Reads one argument the way the shell reports argument errors:
// "invalid args `key` for command `cmd`: <reason>".
template <class T>
std::expected<T, std::string> argument(const nlohmann::json& args, std::string_view cmd, std::string_view key) {
    // Wraps a reason in the shell's message, e.g. key "event" of command "listen" gives "invalid
    // args `event` for command `listen`: <reason>".
    auto error = [&](std::string_view reason) {
        return std::unexpected(fmt::format("invalid args `{}` for command `{}`: {}", key, cmd, reason));
    };
    // Non-object args, such as an array, get the same reason as a missing key, so the key is named
    // twice: "... for command `listen`: command listen missing required key event".
    if (!args.is_object() || !args.contains(key))
        return error(fmt::format("command {} missing required key {}", cmd, key));
    // A conversion failure passes the converter's own message through as the reason.
    auto value = json::from_value<T>(args.at(std::string(key)));
    if (!value) return error(value.error().message);
    return std::move(*value);
}

}  // namespace
}  // namespace ravo::shell

template <>
struct ravo::json::Enum<ravo::shell::TargetKind> {
    // The six names line up with the six enumerators in declaration order, so "AnyLabel" pairs
    // with TargetKind::any_label.
    static constexpr std::array<std::string_view, 6> names{"Any",    "AnyLabel", "App",
                                                           "Window", "Webview",  "WebviewWindow"};
};

template <>
struct ravo::json::Record<ravo::shell::EventTarget> {
    using T = ravo::shell::EventTarget;
    static constexpr std::string_view name = "EventTarget";
    // "kind" must be present; a missing "label" leaves the optional empty.
    static constexpr auto fields =
        std::make_tuple(json::required("kind", &T::kind), json::optional("label", &T::label));
};

namespace ravo::shell {

// Checks each byte as ASCII, so any non-ASCII byte fails. "app:ready" and "ravo/job_1" pass; "a
// b", "é" and the empty name fail.
bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
                  c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

void add_app_queries(Bridge& bridge, const AppContext& context) {
    // Each reply is the JSON encoding of a context string, e.g. version "0.1.0" becomes
    // "\"0.1.0\"". The lambdas hold a reference to context, not a copy.
    bridge.add_shell_command("plugin:app|name", [&context](const nlohmann::json&) -> CommandReply {
        return nlohmann::json(context.product_name).dump();
    });
    bridge.add_shell_command("plugin:app|version", [&context](const nlohmann::json&) -> CommandReply {
        return nlohmann::json(context.version).dump();
    });
    bridge.add_shell_command("plugin:app|identifier", [&context](const nlohmann::json&) -> CommandReply {
        return nlohmann::json(context.identifier).dump();
    });
}

// A request without a usable id is answered with "id":null.
std::string reply_message(std::optional<std::uint64_t> id, const CommandReply& reply) {
    std::string id_text = id ? std::to_string(*id) : "null";
    if (reply) {
        // An empty success text stands for no value and is sent as null. Any other text is
        // inserted verbatim, so a command must return one complete JSON value.
        const std::string& value = reply->empty() ? std::string("null") : *reply;
        return fmt::format(R"({{"kind":"reply","id":{},"ok":true,"value":{}}})", id_text, value);
    }
    // The error text is JSON-encoded with the replace handler, so invalid UTF-8 bytes become
    // U+FFFD instead of making dump throw.
    return fmt::format(R"({{"kind":"reply","id":{},"ok":false,"error":{}}})", id_text,
                       nlohmann::json(reply.error()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Bridge::Bridge(const GrantTable& grants, OwnCommandHandler own_commands)
    : grants_(grants), own_commands_(std::move(own_commands)) {
    // Both entries capture this, so they act on the listener table of the bridge that built them.
    // add_shell_command can replace them by registering the same name.
    shell_commands_["plugin:event|listen"] = [this](const nlohmann::json& args) { return listen(args); };
    shell_commands_["plugin:event|unlisten"] = [this](const nlohmann::json& args) { return unlisten(args); };
}

void Bridge::add_shell_command(std::string name, ShellCommand command) {
    shell_commands_[std::move(name)] = std::move(command);
}

void Bridge::handle_request(std::string_view request_text, const Caller& caller,
                            std::function<void(std::string)> send) {
    // Parsing does not throw. Bad text gives a discarded value, which is not an object and so
    // yields no id.
    auto request = nlohmann::json::parse(request_text, nullptr, false);
    std::optional<std::uint64_t> id;
    // Only a non-negative integer counts as an id, so {"id":-1} or {"id":"7"} leaves id empty.
    if (request.is_object() && request.contains("id") && request["id"].is_number_unsigned())
        id = request["id"].get<std::uint64_t>();
    // Without an id the reply carries null, so the page cannot match it to a call. With an id but
    // no string "cmd", the reply carries that id.
    if (!id || !request.contains("cmd") || !request["cmd"].is_string()) {
        send(reply_message(id, std::unexpected(std::string("invalid bridge request"))));
        return;
    }
    std::string name = request["cmd"].get<std::string>();
    // Missing args become an empty object. Args that are present but not an object reach the
    // command as they are, where argument() reports the key as missing.
    nlohmann::json args = request.contains("args") ? std::move(request["args"]) : nlohmann::json::object();

    // The grant check runs before any handler, so an ungranted shell command never reaches
    // dispatch. Names without "plugin:" always pass it.
    if (auto refused = check_command(grants_, name, caller)) {
        send(reply_message(id, std::unexpected(std::move(*refused))));
        return;
    }
    // send moves into the reply callback, which may run later and on another thread when an own
    // command answers.
    dispatch(name, std::move(args),
             [id, send = std::move(send)](CommandReply reply) { send(reply_message(id, reply)); });
}

void Bridge::dispatch(std::string_view name, nlohmann::json args, ReplyFn reply) {
    // Names without the "plugin:" prefix go to the own-command handler. Without a handler they are
    // refused, and the message quotes the full name.
    if (!name.starts_with(shell_command_prefix)) {
        if (own_commands_)
            own_commands_(name, std::move(args), std::move(reply));
        else
            reply(std::unexpected(fmt::format("Command {} not found", name)));
        return;
    }
    auto it = shell_commands_.find(name);
    if (it == shell_commands_.end()) {
        // A granted but unregistered shell command ends here, named by its part after '|':
        // "plugin:window|theme" gives "Command theme not found".
        reply(std::unexpected(fmt::format("Command {} not found", command_part(name))));
        return;
    }
    // Shell commands answer synchronously, on the calling thread.
    reply(it->second(args));
}

CommandReply Bridge::listen(const nlohmann::json& args) {
    auto event = argument<std::string>(args, "listen", "event");
    if (!event) return std::unexpected(event.error());
    if (!valid_event_name(*event))
        return std::unexpected(std::string(
            "invalid args `event` for command `listen`: Event name must include only alphanumeric characters, `-`, "
            "`/`, `:` and `_`."));
    auto target = argument<EventTarget>(args, "listen", "target");
    if (!target) return std::unexpected(target.error());
    auto handler = argument<std::uint32_t>(args, "listen", "handler");
    if (!handler) return std::unexpected(handler.error());

    // Every event the back end emits goes to all targets, so a listener's
    // target only has to be well-formed.
    std::uint32_t id = next_event_id_++;
    // Ids come from next_event_id_, starting at 1. The id goes back to the page as a bare number
    // such as "1", and unlisten and event messages refer to the listener by it.
    listeners_[id] = Listener{std::move(*event), *handler};
    return std::to_string(id);
}

CommandReply Bridge::unlisten(const nlohmann::json& args) {
    auto event = argument<std::string>(args, "unlisten", "event");
    if (!event) return std::unexpected(event.error());
    auto event_id = argument<std::uint32_t>(args, "unlisten", "eventId");
    if (!event_id) return std::unexpected(event_id.error());
    // A listener is removed only when both its id and its event name match. An unknown or
    // mismatched pair is ignored and still answered with null.
    if (auto it = listeners_.find(*event_id); it != listeners_.end() && it->second.event == *event)
        listeners_.erase(it);
    return std::string("null");
}

std::vector<std::string> Bridge::event_messages(std::string_view event, std::string_view payload_json) const {
    std::vector<std::string> out;
    std::string event_text;
    // listeners_ is ordered by id, so the messages come out in ascending id order.
    for (const auto& [id, listener] : listeners_) {
        if (listener.event != event) continue;
        // The event name is JSON-encoded once, for the first matching listener, and reused for the
        // rest.
        if (event_text.empty()) event_text = nlohmann::json(std::string(event)).dump();
        // An empty payload is sent as null. Any other payload text is inserted verbatim and must
        // be one JSON value.
        out.push_back(fmt::format(R"({{"kind":"event","handler":{},"event":{},"id":{},"payload":{}}})",
                                  listener.handler, event_text, id, payload_json.empty() ? "null" : payload_json));
    }
    return out;
}

void Bridge::clear_listeners() { listeners_.clear(); }

}  // namespace ravo::shell
