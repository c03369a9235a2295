#pragma once

// The reader of osu!stable's beatmap database, osu!.db. The database is only
// a shortcut for finding a beatmap's folder: the lookup never fails, every
// problem with the file means "not found".

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "osu_stable/byte_cursor.h"
#include "support/result.h"

namespace ravo::osu_stable {

// The layout switches: below 20140609 a record has byte-sized difficulty
// values, no star ratings and a trailing 16-bit field; below 20191106 it
// starts with its size; from 20250107 a star rating is a 32-bit float.
inline constexpr std::int32_t db_version_float_difficulty = 20140609;
inline constexpr std::int32_t db_version_no_entry_size = 20191106;
inline constexpr std::int32_t db_version_f32_star_rating = 20250107;

inline constexpr std::uint64_t max_osu_db_bytes = 268'435'456;  // 256 MiB, inclusive
inline constexpr std::uint32_t max_osu_db_records = 500'000;
inline constexpr std::uint32_t max_db_star_ratings = 10'000;
inline constexpr std::uint32_t max_db_timing_points = 100'000;

inline constexpr std::string_view osu_db_end_message = "unexpected end of osu!.db";

struct DbHeader {
    std::int32_t version = 0;
    std::int32_t beatmap_count = 0;  // as stored; the lookup takes it as unsigned
};

// What the lookup keeps of the matching record.
struct DbBeatmapEntry {
    std::string md5{};
    std::string osu_file_name{};
    std::string folder_name{};  // relative to the Songs folder

    bool operator==(const DbBeatmapEntry&) const = default;
};

// A cursor over database bytes with the database's end-of-data message.
inline ByteCursor osu_db_cursor(std::span<const std::byte> bytes) { return ByteCursor(bytes, osu_db_end_message); }

// The readers fail with `process` errors: "unexpected end of osu!.db",
// "osu!.db string marker is invalid", "osu!.db string length is too large",
// "osu!.db star rating count is invalid", "osu!.db timing point count is
// invalid". After a successful read the cursor stands after what was read.
Result<DbHeader> read_db_header(ByteCursor& cursor);
Result<DbBeatmapEntry> read_db_beatmap(ByteCursor& cursor, std::int32_t version);
Result<void> skip_db_star_ratings(ByteCursor& cursor, std::int32_t version);
Result<std::string> read_db_string(ByteCursor& cursor);

// The first record whose MD5 equals `md5` (both trimmed, ASCII case
// ignored), scanning in file order. A damaged record ends the scan.
std::optional<DbBeatmapEntry> find_beatmap_in_db_bytes(std::span<const std::byte> bytes, std::string_view md5);

// The same over a database file; a missing, empty or over-256-MiB file, or
// one that cannot be read, gives none. The file is read front to back
// through a buffer of `window_bytes` (grown only for a record that does not
// fit) and the read stops at the match, so the whole file is never held.
std::optional<DbBeatmapEntry> find_beatmap_in_db_file(const std::filesystem::path& db, std::string_view md5,
                                                      std::size_t window_bytes = 1 << 20);
// find_beatmap_in_db_file of root/"osu!.db".
std::optional<DbBeatmapEntry> find_beatmap_in_osu_db(const std::filesystem::path& root, std::string_view md5);

}  // namespace ravo::osu_stable
