#pragma once

// The text frames of the worker socket: Socket.IO over Engine.IO 4 in the
// service's "/workers" namespace. Pure functions; no I/O.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "state/settings.h"
#include "support/json.h"
#include "support/result.h"

namespace ravo::worker {

inline constexpr std::string_view namespace_connect_prefix = "40/workers,";
inline constexpr std::string_view namespace_ack_prefix = "40/workers";
inline constexpr std::string_view namespace_refusal_prefix = "44/workers,";
// The service ending the namespace session ("41/workers,").
inline constexpr std::string_view namespace_disconnect_frame = "41/workers";
inline constexpr std::string_view event_prefix = "42/workers,";
inline constexpr std::string_view ping_frame = "2";
inline constexpr std::string_view pong_frame = "3";
inline constexpr std::string_view writer_closed_message = "worker socket writer is closed";

// The socket URL of an API base URL: https -> wss, http -> ws for
// "localhost" and "127.0.0.1" only; the path cut before its first "/api/v"
// and followed by "/socket.io/"; the query "EIO=4&transport=websocket".
// Errors are `invalid_input`.
Result<std::string> worker_socket_url(std::string_view api_url);

// The trimmed name; none when blank or "unknown" in any ASCII case.
std::optional<std::string> normalize_gpu_name(std::string_view name);

// The namespace connect payload, keys sorted: gpu, machineName, os,
// protocolVersion, token.
json::Value worker_auth_payload(const state::AppConfig& config, std::string_view token);
// "40/workers," followed by the payload's compact JSON.
std::string namespace_connect_frame(const json::Value& payload);

// The reason of a "44/workers," refusal; none when the rest is not one
// JSON value.
std::optional<std::string> parse_namespace_rejection(std::string_view frame);

// True for "41/workers" with or without the comma that Socket.IO puts
// after a namespace.
bool is_namespace_disconnect(std::string_view frame);

// The longest silence an open packet ("0{...}") allows: its pingInterval
// plus its pingTimeout, in milliseconds, as every Engine.IO client counts
// it. None when the packet does not carry both as non-negative integers.
std::optional<std::chrono::milliseconds> parse_silence_limit(std::string_view open_frame);

// The name and payload (null when absent) of a "42/workers," event; none
// unless the rest is a non-empty JSON array led by a string.
std::optional<std::pair<std::string, json::Value>> parse_namespace_event(std::string_view frame);

// "42/workers," followed by [event, payload] (or [event] for none), compact.
std::string event_frame(std::string_view event, const std::optional<json::Value>& payload);

}  // namespace ravo::worker
