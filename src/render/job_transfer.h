#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "support/result.h"
#include "support/stop_signal.h"

namespace ravo::render {

// The download allowance of one job: bytes of its finished inputs and the
// ceiling for all of them together.
struct TransferBudget {
    std::uint64_t used_bytes = 0;
    std::uint64_t max_bytes = 805306368;  // 768 MiB
};

inline constexpr std::uint64_t replay_limit = 64ull << 20;
inline constexpr std::uint64_t beatmap_limit = 16ull << 20;
inline constexpr std::uint64_t mapset_limit = 512ull << 20;
inline constexpr std::uint64_t skin_limit = 128ull << 20;

// An address sent by the service (absolute, "/api/..." below the API host,
// or relative to the API base URL) as one absolute URL; https only, or http
// to the local machine. Failures are `invalid_input`.
Result<std::string> resolve_transfer_url(std::string_view raw, std::string_view api_url);

// The scheme rule of every transfer URL, also each hop of a redirect:
// https, or http to the local machine. The failure is `invalid_input`
// "only HTTPS URLs are allowed for worker transfers: <url>".
Result<void> check_transfer_url(std::string_view absolute_url);
// The same as a redirect rule of the HTTP client: the refusal's message.
std::optional<std::string> transfer_hop_refusal(std::string_view target_url);

// The text with the query and fragment of every http(s) address in it
// removed: transfer addresses carry signed credentials there, which must not
// reach the history, the log or the UI.
std::string redact_transfer_urls(std::string_view text);

// The `http` error of a final status outside 200..299, e.g. "HTTP status
// redirection (304 Not Modified) for url (...)".
AppError unexpected_status_error(int status, std::string_view url);

// The per-file ceiling first, then the job total; equal values pass. The
// budget is not changed. Answers the job total.
Result<std::uint64_t> check_transfer_budget(std::uint64_t bytes, std::uint64_t file_limit,
                                            const TransferBudget& budget);

// A folder name safe on disk: the first 96 characters of the id, every one
// that is not an ASCII letter, digit or "-" replaced by "_"; a fresh UUID
// for an empty id. A name that Windows keeps for a device ("CON", "com1")
// gets one "_" more, on every OS.
std::string job_dir_name(std::string_view id);

// A safe lower-case extension with its dot, or the default.
std::string normalize_input_extension(const std::optional<std::string>& given, std::string_view fallback);

// Same scheme, host and port (the scheme's default when none is written).
bool same_origin(std::string_view a, std::string_view b);

// Completes when the job's cancel signal fires (at once if it has).
boost::asio::awaitable<void> wait_job_cancel(StopSignal::Receiver cancel);

// The process error a cancelled step ends with.
AppError render_cancelled();

}  // namespace ravo::render
