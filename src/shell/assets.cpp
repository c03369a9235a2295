/*
 * Serves the embedded front end from a table of Brotli-compressed files: lookups match the exact
 * key, each `get` decompresses with a size bound, `hashes_for` joins the global script hashes with
 * one page's own, and `mime_type_for` picks a content type from the key's extension.
 */
#include "shell/assets.h"

#include <cstdint>

#include <brotli/decode.h>

namespace ravo::shell {

EmbeddedAssets::EmbeddedAssets(std::span<const StoredAsset> files, std::vector<std::string> script_hashes,
                               std::map<std::string, std::vector<std::string>, std::less<>> page_hashes)
    : files_(files), script_hashes_(std::move(script_hashes)), page_hashes_(std::move(page_hashes)) {}

const StoredAsset* EmbeddedAssets::find(std::string_view key) const {
    // Linear scan in table order, so the first entry wins if two share a key.
    for (const auto& file : files_)
        if (file.key == key) return &file;
    return nullptr;
}

bool EmbeddedAssets::contains(std::string_view key) const { return find(key) != nullptr; }

std::optional<std::string> EmbeddedAssets::get(std::string_view key) const {
    const StoredAsset* file = find(key);
    if (!file) return std::nullopt;
    // Nothing is cached: each call decodes again, and a damaged stream answers nothing, just as a
    // missing key does.
    return brotli_decompress(file->brotli);
}

std::vector<std::string> EmbeddedAssets::hashes_for(std::string_view page) const {
    // The globals come first; a page with no entry gets only the globals.
    std::vector<std::string> out = script_hashes_;
    if (auto it = page_hashes_.find(page); it != page_hashes_.end())
        out.insert(out.end(), it->second.begin(), it->second.end());
    return out;
}

std::string_view mime_type_for(std::string_view key) {
    auto ends = [&](std::string_view ext) { return key.ends_with(ext); };
    // Only the last extension counts: "/a.js.map" ends in ".map", not ".js", so it is served as
    // octet-stream.
    if (ends(".html")) return "text/html";
    if (ends(".js")) return "text/javascript";
    if (ends(".css")) return "text/css";
    if (ends(".png")) return "image/png";
    if (ends(".svg")) return "image/svg+xml";
    return "application/octet-stream";
}

std::optional<std::string> brotli_decompress(std::string_view stream, std::size_t max_bytes) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    std::string out;
    std::size_t available_in = stream.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(stream.data());
    std::uint8_t buffer[16384];
    BrotliDecoderResult result;
    do {
        std::size_t available_out = sizeof buffer;
        std::uint8_t* next_out = buffer;
        // All input is offered at once, so NEEDS_MORE_INPUT means a truncated stream; it ends the
        // loop and fails the final check.
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        std::size_t produced = sizeof buffer - available_out;
        // Checked before appending, so the output never grows past `max_bytes`; an exact fit is
        // still allowed.
        if (out.size() + produced > max_bytes) {
            result = BROTLI_DECODER_RESULT_ERROR;
            break;
        }
        out.append(reinterpret_cast<const char*>(buffer), produced);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(state);
    // A stream must end exactly where the stored bytes end.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
    return out;
}

}  // namespace ravo::shell
