#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "state/managed_state.h"
#include "support/json.h"
#include "support/result.h"

namespace ravo::binary_manager {

inline constexpr std::string_view tosu_tag = "v4.19.2";
inline constexpr std::string_view tosu_asset_name = "tosu-windows-v4.19.2.zip";

struct GithubAsset {
    std::string name;
    std::optional<std::string> digest;  // "sha256:<hex>"
    std::string browser_download_url;
};

struct GithubRelease {
    std::vector<GithubAsset> assets;
};

// Where the approved release comes from and the digests that identify it.
struct TosuSource {
    std::string api_origin = "https://api.github.com";
    std::string zip_sha256;  // pinned at build time
    std::string exe_sha256;
};
// The build's pinned source (empty digests when the build names none).
TosuSource approved_tosu_source();

std::optional<GithubAsset> find_tosu_asset(GithubRelease release);

// Extracts every entry below `destination`, in archive order. An entry
// whose name could land outside it (NUL, root, drive or share prefix, ".."
// above the top) stops the extraction: "unsafe path in tosu archive".
Result<void> extract_tosu_archive(std::string_view zip_bytes, const std::filesystem::path& destination);

// Depth first, in listing order; exact, case-sensitive names; never fails.
std::optional<std::filesystem::path> find_file_recursive(const std::filesystem::path& folder,
                                                         std::string_view file_name);

// Makes tosu.env in `folder` hold "ENABLE_AUTOUPDATE=false".
Result<void> write_tosu_env(const std::filesystem::path& folder);

// Installs the approved tosu.exe into bin_dir (never starts it) and
// answers its path. Everything downloaded is checked against the pinned
// digests first; a build without pinned digests installs nothing.
boost::asio::awaitable<Result<std::filesystem::path>> ensure_tosu(state::AppHandle app, TosuSource source);

}  // namespace ravo::binary_manager

template <>
struct ravo::json::Record<ravo::binary_manager::GithubAsset> {
    using T = ravo::binary_manager::GithubAsset;
    static constexpr std::string_view name = "GithubAsset";
    static constexpr auto fields =
        std::make_tuple(json::required("name", &T::name), json::optional("digest", &T::digest),
                        json::required("browser_download_url", &T::browser_download_url));
};

template <>
struct ravo::json::Record<ravo::binary_manager::GithubRelease> {
    using T = ravo::binary_manager::GithubRelease;
    static constexpr std::string_view name = "GithubRelease";
    static constexpr auto fields = std::make_tuple(json::required("assets", &T::assets));
};
