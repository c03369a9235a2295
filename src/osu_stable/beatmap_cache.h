#pragma once

// The beatmap cache: earlier answers of the beatmap resolution, keyed by the
// beatmap MD5 (trimmed, ASCII lower case), kept in memory by the replay
// watcher's task (no lock) and in beatmap-cache.json.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "osu_stable/beatmap.h"
#include "support/json.h"
#include "support/result.h"

namespace ravo::osu_stable {

struct CachedBeatmapEntry {
    std::string osu_path{};  // display text of the path (lossy UTF-8)
    std::int64_t beatmap_id = 0;
    std::int64_t beatmap_set_id = 0;
    std::string artist{};
    std::string title{};
    std::string difficulty_name{};
    std::uint8_t key_count = 0;
    std::uint32_t long_note_count = 0;
    std::uint32_t normal_note_count = 0;
    std::string last_verified_at{};  // RFC 3339, "+00:00"; written, never read by the system

    bool operator==(const CachedBeatmapEntry&) const = default;
};

// Ordered only so the file is stable between saves; the order means nothing.
using BeatmapCache = std::map<std::string, CachedBeatmapEntry>;

// The MD5 with Unicode white space trimmed and ASCII letters lower-cased.
std::string beatmap_cache_key(std::string_view md5);

std::optional<CachedBeatmapEntry> lookup_cached_beatmap(const BeatmapCache& cache, std::string_view md5);
// Stores the beatmap under the key of its md5, stamped with the current UTC time.
void insert_cached_beatmap(BeatmapCache& cache, const ResolvedBeatmap& beatmap);
ResolvedBeatmap cache_entry_from_parts(const CachedBeatmapEntry& entry, std::string_view md5);

// The cache as the file holds it: pretty JSON, "{}" when empty.
std::string beatmap_cache_json(const BeatmapCache& cache);
// A cache from file text; any parse failure is an empty cache.
BeatmapCache parse_beatmap_cache(std::string_view text);

// A missing file or one that is not valid cache JSON gives an empty cache;
// a file that cannot be read, or is not UTF-8, is an `io` error.
Result<BeatmapCache> load_beatmap_cache(const std::filesystem::path& cache_file);
// Creates the file's folder and replaces the file atomically (a temporary
// file renamed over it), so a crash never leaves a torn cache.
Result<void> save_beatmap_cache(const std::filesystem::path& cache_file, const BeatmapCache& cache);

}  // namespace ravo::osu_stable

template <>
struct ravo::json::Record<ravo::osu_stable::CachedBeatmapEntry> {
    using T = ravo::osu_stable::CachedBeatmapEntry;
    static constexpr std::string_view name = "CachedBeatmapEntry";
    static constexpr auto fields = std::make_tuple(
        required("osuPath", &T::osu_path), required("beatmapId", &T::beatmap_id),
        required("beatmapSetId", &T::beatmap_set_id), required("artist", &T::artist), required("title", &T::title),
        required("difficultyName", &T::difficulty_name), required("keyCount", &T::key_count),
        required("longNoteCount", &T::long_note_count), required("normalNoteCount", &T::normal_note_count),
        required("lastVerifiedAt", &T::last_verified_at));
};
