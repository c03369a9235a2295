#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/embedded.h"

namespace ravo::shell {

// The embedded front end: the stored files by exact key, the script hashes
// that apply to every page and those of single pages. Immutable; safe to
// read from any thread.
class EmbeddedAssets {
public:
    EmbeddedAssets(std::span<const StoredAsset> files, std::vector<std::string> script_hashes,
                   std::map<std::string, std::vector<std::string>, std::less<>> page_hashes);

    // The decompressed bytes of `key`, or nothing when no file has that
    // exact key (or, which the build rules out, its stream is damaged).
    std::optional<std::string> get(std::string_view key) const;
    bool contains(std::string_view key) const;
    // The global script hashes followed by the page's own.
    std::vector<std::string> hashes_for(std::string_view page) const;

    std::span<const StoredAsset> files() const { return files_; }
    const std::vector<std::string>& script_hashes() const { return script_hashes_; }

private:
    const StoredAsset* find(std::string_view key) const;

    std::span<const StoredAsset> files_;
    std::vector<std::string> script_hashes_;
    std::map<std::string, std::vector<std::string>, std::less<>> page_hashes_;
};

// The table start-up passes on: the generated files, the UI script's hash,
// and "/index.html" with no hashes of its own (the page has no inline
// script or style).
EmbeddedAssets embedded_assets();

// The MIME type served for a key, by its extension; "application/octet-stream"
// for an extension the build does not produce.
std::string_view mime_type_for(std::string_view key);

// One complete Brotli stream decoded, or nothing when it is damaged or
// would decode to more than `max_bytes`.
std::optional<std::string> brotli_decompress(std::string_view stream, std::size_t max_bytes = 64u << 20);

}  // namespace ravo::shell
