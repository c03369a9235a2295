#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "state/managed_state.h"
#include "support/json.h"
#include "support/result.h"

namespace ravo::binary_manager {

inline constexpr std::string_view renderer_file_name = "ravo.exe";

// What the service says about the renderer build it publishes.
struct RendererManifest {
    std::string version;
    std::string sha256;
    std::uint64_t size_bytes = 0;
    std::optional<std::string> download_url;
};

// SHA-256 as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);
// False when the file is missing; `io` when it exists but cannot be read;
// else whether its digest equals `expected` ignoring ASCII case.
Result<bool> file_sha256_matches(const std::filesystem::path& path, std::string_view expected);

// The renderer to start: the override path when it exists, otherwise the
// managed copy in bin_dir, made to match the service's manifest first. A
// download streams to a temporary file in bin_dir, hashed as it arrives,
// and is renamed over the managed copy (executable) only after its size and
// SHA-256 have been checked. One preparation installs at a time; the access
// token goes with the download only to the API's own origin over https (or
// plain http on this machine).
boost::asio::awaitable<Result<std::filesystem::path>> ensure_renderer_binary(state::AppHandle app);

// Whether the build's download may carry the access token: the API's own
// origin (scheme, host and port), over https or plain http to this machine.
bool download_may_carry_token(std::string_view download_url, std::string_view api_base);

}  // namespace ravo::binary_manager

template <>
struct ravo::json::Record<ravo::binary_manager::RendererManifest> {
    using T = ravo::binary_manager::RendererManifest;
    static constexpr std::string_view name = "RendererManifest";
    static constexpr auto fields =
        std::make_tuple(json::required("version", &T::version), json::required("sha256", &T::sha256),
                        json::required("sizeBytes", &T::size_bytes), json::optional("downloadUrl", &T::download_url));
};
