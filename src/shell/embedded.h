#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace ravo::shell {

// One file of the web UI's build output as the build stored it: its key
// ("/" + path below dist, forward slashes) and one complete Brotli stream.
struct StoredAsset {
    std::string_view key;
    std::string_view brotli;
};

// Raw pixels, rows from top to bottom, R, G, B, A per pixel (straight alpha).
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string_view rgba;
};

// Defined by the sources that ravo_asset_gen generates at build time.
std::span<const StoredAsset> stored_assets();
// "'sha256-" + Base64(SHA-256 of the UI script) + "'".
std::string_view ui_script_hash();
// The 256 x 256 image of icons/icon.ico.
RgbaImage default_window_icon();

}  // namespace ravo::shell
