#pragma once

// The local mapset archive: a ZIP (.osz) of every file in the folder that
// holds a replay's .osu file, uploaded with the replay when the score cannot
// be rendered by reference. Synchronous and blocking.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "osu_stable/beatmap.h"
#include "support/result.h"

namespace ravo::osu_stable {

struct MapsetLimits {
    std::size_t max_files = 4096;                 // inclusive
    std::uint64_t max_content_bytes = 536870912;  // 512 MiB, inclusive
    std::uint64_t max_archive_bytes = 536870912;  // 512 MiB, inclusive
};

inline constexpr std::size_t max_upload_name_chars = 96;

// At most 96 characters of ASCII letters, digits, space, "-", "." and "_"
// (every other character becomes one "_"), trimmed of " ._-" at both ends;
// "mapset" when nothing is left.
std::string sanitize_upload_name(std::string_view text);

// The file's path relative to the (canonical) mapset root, components joined
// with "/". `process` errors: "local mapset file escaped the selected mapset
// directory", "local mapset contains an invalid file name", "local mapset
// contains an invalid relative path", "local mapset file has an empty
// relative path".
Result<std::string> mapset_entry_name(const std::filesystem::path& root, const std::filesystem::path& file);

// Writes data_dir/auto-render-local-mapsets/<md5>-<uuid>.osz and returns its
// path; the caller uploads and deletes it. Links and anything resolving
// outside the folder are left out; entries are DEFLATE, sorted by path, dated
// 1980-01-01 00:00:00, their contents streamed from the files. On any failure
// no archive (and no partial one) is left behind.
Result<std::filesystem::path> build_local_mapset_archive(const std::filesystem::path& data_dir,
                                                         const ResolvedBeatmap& beatmap,
                                                         const MapsetLimits& limits = {});

}  // namespace ravo::osu_stable
