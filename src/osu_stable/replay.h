#pragma once

// The replay file (.osr) reader, the replay summary sent with a submission
// and the title a replay is shown under. Only osu!mania replays are read;
// their compressed input data is skipped, never decoded.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "osu_stable/beatmap.h"
#include "osu_stable/byte_cursor.h"
#include "support/result.h"

namespace ravo::osu_stable {

inline constexpr std::uint64_t max_replay_bytes = 8 * 1024 * 1024;  // inclusive
inline constexpr std::string_view replay_end_message = "unexpected end of replay data";
// The replay processing tells an ignored replay of another mode by the words
// "osu!mania replays" in this text.
inline constexpr std::string_view replay_not_mania_message = "only osu!mania replays are supported in Auto Renderer v1";

struct ReplayInfo {
    std::string beatmap_md5{};  // as stored: not trimmed, not case-folded
    std::string player_name{};
    std::int64_t count_300 = 0;
    std::int64_t count_100 = 0;
    std::int64_t count_50 = 0;
    std::int64_t count_geki = 0;
    std::int64_t count_katu = 0;
    std::int64_t count_miss = 0;
    std::int64_t score = 0;
    std::int64_t max_combo = 0;
    std::uint32_t mods = 0;
    std::optional<std::int64_t> online_score_id{};

    bool operator==(const ReplayInfo&) const = default;
};

struct ReplaySummary {
    std::string beatmap_md5{};  // the resolved beatmap's digest
    std::int64_t beatmap_id = 0;
    std::int64_t beatmap_set_id = 0;
    std::string mods{};  // "HDDT", or "NM"
    std::int64_t score = 0;
    std::int64_t combo = 0;
    double accuracy = 0.0;  // percent, not rounded

    bool operator==(const ReplaySummary&) const = default;
};

inline ByteCursor replay_cursor(std::span<const std::byte> bytes) { return ByteCursor(bytes, replay_end_message); }

// Reads a replay file of at most 8 MiB. `io` errors carry the OS text; the
// contents give `process` errors: "replay file is empty", "replay file exceeds
// 8 MiB safety limit", "unexpected end of replay data", "replay string marker
// is invalid", "replay string length is too large", the osu!mania message,
// "replay beatmap hash is missing".
Result<ReplayInfo> read_replay_file(const std::filesystem::path& path);
// The same over bytes already in memory (no size limit applied here).
Result<ReplayInfo> read_replay_bytes(std::span<const std::byte> bytes);
Result<std::string> read_replay_string(ByteCursor& cursor);

// The acronyms of the set mods in table order ("NC" hidden by "DT", "PF" by
// "SD"), or "NM".
std::string mods_text(std::uint32_t mods);
// Accuracy in percent from the six judgement counts; 0.0 without any.
double replay_accuracy(const ReplayInfo& replay);
ReplaySummary summarize_replay(const ReplayInfo& replay, const ResolvedBeatmap& beatmap);
// The file name of the path as UTF-8; none when it is not valid Unicode.
std::optional<std::string> file_name_text(const std::filesystem::path& path);
// "{artist} - {title} [{difficulty_name}]" with a beatmap, else the file name
// of the path, else "Replay".
std::string replay_display_title(const std::filesystem::path& replay_path, const std::optional<ResolvedBeatmap>& beatmap);

}  // namespace ravo::osu_stable
