#pragma once

// Finding the local .osu file of a replay's beatmap MD5: the beatmap cache,
// then osu!.db, then a walk of the Songs folder. A stored answer is never
// trusted without hashing the file again. Synchronous and blocking; runs on
// the replay watcher's task.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "osu_stable/beatmap.h"
#include "osu_stable/beatmap_cache.h"
#include "osu_stable/installation.h"
#include "support/result.h"

namespace ravo::osu_stable {

// The MD5 of the whole file as 32 lower-case hex digits, read in chunks;
// `io` error with the OS text.
Result<std::string> file_md5_hex(const std::filesystem::path& path);

// Same length and equal with ASCII case ignored (the replay's text is used
// untrimmed).
bool md5_matches(std::string_view replay_md5, std::string_view digest);

// None: the beatmap is not installed. A beatmap found by osu!.db or the walk
// is added to `cache`. Errors: a cached or database file that cannot be
// hashed, or a matching file that cannot be read.
Result<std::optional<ResolvedBeatmap>> resolve_beatmap_by_md5(const OsuStablePaths& paths, BeatmapCache& cache,
                                                              std::string_view replay_md5);

// The Songs walk alone: every .osu file under `songs_dir`, depth first, the
// folder found last next. A folder reached twice (through links) is listed
// once, so a link cycle ends.
Result<std::optional<ResolvedBeatmap>> find_beatmap_in_songs(const std::filesystem::path& songs_dir,
                                                             std::string_view replay_md5);

}  // namespace ravo::osu_stable
