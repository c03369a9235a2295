/*
 * Builds and parses the text frames of the worker socket. worker_socket_url derives the socket
 * address from the API base URL; worker_auth_payload and namespace_connect_frame build the
 * namespace join; the parse_ functions read what the service sends: a refusal's reason, a
 * disconnect, the open packet's silence limit and events; event_frame builds outgoing events. The
 * parsers never fail: an unrecognised frame gives none or false.
 */
#include "worker/frames.h"

#include "support/text.h"
#include "support/url.h"

namespace ravo::worker {
namespace {

// Fallbacks for worker_auth_payload: the machine name sent when the configured one is blank, and
// the GPU sent when normalize_gpu_name gives none.
constexpr std::string_view default_machine_name = "Ravo Desktop";
constexpr std::string_view unknown_gpu = "Unknown";
// Fixed values sent in every auth payload; the OS string is a constant, not read from the running
// system.
constexpr std::string_view worker_os = "Windows x86_64";
constexpr int protocol_version = 2;

// Folds only A-Z to lower case, so any other byte must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

Result<std::string> worker_socket_url(std::string_view api_url) {
    auto parsed = url::parse(api_url);
    if (!parsed) return fail(ErrorKind::invalid_input, "invalid API URL: " + std::string(api_url));
    const std::string host = parsed->host.value_or("");
    if (parsed->scheme == "https") {
        parsed->scheme = "wss";
    } else if (parsed->scheme == "http" && (host == "localhost" || host == "127.0.0.1")) {
        parsed->scheme = "ws";
    } else {
        return fail(ErrorKind::invalid_input, "worker socket URL must use HTTPS unless it targets localhost");
    }

    std::string_view path = parsed->path;
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // Trailing slashes go first, then everything from the first "/api/v" on: path "/base/api/v1/"
    // becomes "/base", then "/base/socket.io/"; a path of "/" becomes "" and then "/socket.io/".
    if (auto cut = path.find("/api/v"); cut != std::string_view::npos) path = path.substr(0, cut);
    parsed->path = std::string(path) + "/socket.io/";
    // The query is replaced, not appended to, and any fragment is dropped.
    parsed->query = "EIO=4&transport=websocket";
    parsed->fragment.reset();
    return parsed->href();
}

std::optional<std::string> normalize_gpu_name(std::string_view name) {
    auto trimmed = text::trim(name);
    // Trimming comes first, so " Unknown " also gives none.
    if (trimmed.empty() || ascii_iequals(trimmed, "unknown")) return std::nullopt;
    return std::string(trimmed);
}

json::Value worker_auth_payload(const state::AppConfig& config, std::string_view token) {
    json::Value payload = json::Value::object();
    payload["gpu"] = normalize_gpu_name(config.server_gpu).value_or(std::string(unknown_gpu));
    payload["machineName"] = text::is_blank(config.server_name) ? std::string(default_machine_name) : config.server_name;
    payload["os"] = std::string(worker_os);
    payload["protocolVersion"] = protocol_version;
    payload["token"] = std::string(token);
    return payload;
}

std::string namespace_connect_frame(const json::Value& payload) {
    return std::string(namespace_connect_prefix) + json::dump_compact(payload);
}

std::optional<std::string> parse_namespace_rejection(std::string_view frame) {
    // A frame without the refusal prefix is not a refusal at all.
    if (frame.size() < namespace_refusal_prefix.size() || !frame.starts_with(namespace_refusal_prefix))
        return std::nullopt;
    auto value = json::parse_any(frame.substr(namespace_refusal_prefix.size()));
    if (!value) return std::nullopt;
    // The reason comes from an object's string "message", else from a bare JSON string; any other
    // JSON value, such as a number or an object without a string message, gives the fixed generic
    // reason.
    if (value->is_object()) {
        auto message = value->find("message");
        if (message != value->end() && message->is_string()) return message->get<std::string>();
    }
    if (value->is_string()) return value->get<std::string>();
    return std::string("worker namespace rejected connection");
}

bool is_namespace_disconnect(std::string_view frame) {
    if (!frame.starts_with(namespace_disconnect_frame)) return false;
    auto rest = frame.substr(namespace_disconnect_frame.size());
    // Only exactly "41/workers" or "41/workers," match; anything after the comma means no match.
    return rest.empty() || rest == ",";
}

std::optional<std::chrono::milliseconds> parse_silence_limit(std::string_view open_frame) {
    // An Engine.IO open packet is "0" followed by a JSON object.
    if (!open_frame.starts_with("0")) return std::nullopt;
    auto value = json::parse_any(open_frame.substr(1));
    if (!value || !value->is_object()) return std::nullopt;
    // At most a day each: the sum stays far inside the timer's range.
    constexpr std::uint64_t most = 24ull * 60 * 60 * 1000;
    std::uint64_t total = 0;
    for (const char* key : {"pingInterval", "pingTimeout"}) {
        auto it = value->find(key);
        // Each key must be present and an unsigned integer of at most a day; a missing, negative,
        // fractional or larger value rejects the whole packet. Example: pingInterval 25000 and
        // pingTimeout 20000 give 45000 ms.
        if (it == value->end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > most) return std::nullopt;
        total += it->get<std::uint64_t>();
    }
    return std::chrono::milliseconds(total);
}

std::optional<std::pair<std::string, json::Value>> parse_namespace_event(std::string_view frame) {
    if (!frame.starts_with(event_prefix)) return std::nullopt;
    auto value = json::parse_any(frame.substr(event_prefix.size()));
    if (!value || !value->is_array() || value->empty() || !(*value)[0].is_string()) return std::nullopt;
    // A lone [name] gives a null payload; elements after the second are ignored.
    json::Value payload = value->size() > 1 ? (*value)[1] : json::Value();
    return std::pair{(*value)[0].get<std::string>(), std::move(payload)};
}

std::string event_frame(std::string_view event, const std::optional<json::Value>& payload) {
    json::Value array = json::Value::array();
    array.push_back(std::string(event));
    // Only an absent payload leaves the array as [event]; a payload holding JSON null is still
    // sent, as [event,null].
    if (payload) array.push_back(*payload);
    return std::string(event_prefix) + json::dump_compact(array);
}

}  // namespace ravo::worker
