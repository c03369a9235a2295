#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "state/managed_state.h"
#include "support/result.h"

namespace ravo::state {

enum class SecretKind : std::uint8_t { api_token, refresh_token, worker_token, discord_webhook };
std::string_view secret_name(SecretKind kind);  // "api_token", ...

// Largest secret file read; the hex of a token's blob is a few KB. Bigger
// is an `io` error.
inline constexpr std::uint64_t max_secret_file_bytes = std::uint64_t{1} << 20;

// The secret's text, or none when its file is missing or blank. Damaged
// files are `config` errors ("invalid protected secret encoding: ...",
// "DPAPI CryptUnprotectData failed"); unreadable ones `io` errors.
Result<std::optional<std::string>> load_secret(const AppPaths& paths, SecretKind kind);
// A blank value removes the secret; any other value is protected and
// stored untrimmed as <kind>.dpapi (hex), written atomically with owner-only
// permissions.
Result<void> store_secret(const AppPaths& paths, SecretKind kind, std::string_view value);

}  // namespace ravo::state
