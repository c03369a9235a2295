/*
 * Reads .osr replays field by field through a ByteCursor, in the fixed order of the file layout.
 * Each failed read returns the cursor's error unchanged, and any mode other than osu!mania is
 * refused. The results feed a summary with mod acronyms and accuracy, and a display title.
 */
#include "osu_stable/replay.h"

#include <array>
#include <system_error>

#include <fmt/format.h>

#include "osu_stable/read_file.h"
#include "support/text.h"

namespace ravo::osu_stable {
namespace {

constexpr OsuStringMessages replay_string_messages{"replay string marker is invalid", "replay string length is too large"};

struct ModName {
    std::uint32_t bit;
    std::string_view text;
};

// The order in which acronyms are written.
constexpr std::array<ModName, 24> mod_table{{
    {0x1, "NF"},        {0x2, "EZ"},        {0x8, "HD"},         {0x10, "HR"},        {0x20, "SD"},
    {0x40, "DT"},       {0x100, "HT"},      {0x200, "NC"},       {0x400, "FL"},       {0x4000, "PF"},
    {0x8000, "4K"},     {0x10000, "5K"},    {0x20000, "6K"},     {0x40000, "7K"},     {0x80000, "8K"},
    {0x100000, "FI"},   {0x200000, "RD"},   {0x1000000, "9K"},   {0x2000000, "CO"},   {0x4000000, "1K"},
    {0x8000000, "3K"},  {0x10000000, "2K"}, {0x20000000, "V2"},  {0x40000000, "MR"},
}};

// Widens a narrower integer read result to int64 and passes an error through untouched.
template <class T>
Result<std::int64_t> widen(Result<T> r) {
    if (!r) return std::unexpected(std::move(r).error());
    return static_cast<std::int64_t>(*r);
}

}  // namespace

Result<std::string> read_replay_string(ByteCursor& cursor) { return read_osu_string(cursor, replay_string_messages); }

Result<ReplayInfo> read_replay_bytes(std::span<const std::byte> bytes) {
    ByteCursor c = replay_cursor(bytes);
    ReplayInfo info;
    auto mode = c.read_u8();
    if (!mode) return std::unexpected(mode.error());
    // Only mode byte 3 passes; any other value gets the not-mania message that the replay
    // processing recognises.
    if (*mode != 3) return fail(ErrorKind::process, std::string(replay_not_mania_message));

    // Fields that are not kept are still read, because skipping them is what moves the cursor to
    // the next field.
    if (auto r = c.read_i32(); !r) return std::unexpected(r.error());  // game version
    auto md5 = read_replay_string(c);
    if (!md5) return std::unexpected(md5.error());
    info.beatmap_md5 = std::move(*md5);
    auto player = read_replay_string(c);
    if (!player) return std::unexpected(player.error());
    info.player_name = std::move(*player);
    if (auto r = read_osu_string_bytes(c, replay_string_messages); !r) return std::unexpected(r.error());  // replay MD5

    // The six 16-bit counts appear in this order in the file.
    for (std::int64_t* count : {&info.count_300, &info.count_100, &info.count_50, &info.count_geki, &info.count_katu,
                                &info.count_miss}) {
        auto v = widen(c.read_i16());
        if (!v) return std::unexpected(v.error());
        *count = *v;
    }
    auto score = widen(c.read_i32());
    if (!score) return std::unexpected(score.error());
    info.score = *score;
    auto combo = widen(c.read_i16());
    if (!combo) return std::unexpected(combo.error());
    info.max_combo = *combo;
    if (auto r = c.read_bool(); !r) return std::unexpected(r.error());  // perfect combo
    auto mods = c.read_u32();
    if (!mods) return std::unexpected(mods.error());
    info.mods = *mods;
    if (auto r = read_osu_string_bytes(c, replay_string_messages); !r) return std::unexpected(r.error());  // life bar
    if (auto r = c.read_i64(); !r) return std::unexpected(r.error());  // time stamp
    auto data_length = c.read_i32();
    if (!data_length) return std::unexpected(data_length.error());
    // A zero or negative length skips nothing; the compressed input data is passed over, never
    // read.
    if (*data_length > 0) {
        if (auto r = c.skip_bytes(static_cast<std::size_t>(*data_length)); !r) return std::unexpected(r.error());
    }
    // The online score ID is read only when at least 8 bytes remain; a shorter tail leaves it
    // empty.
    if (c.remaining() >= 8) info.online_score_id = *c.read_i64();

    // The hash is checked only after the whole record is read, so a truncated file reports the
    // end-of-data error first.
    if (text::is_blank(info.beatmap_md5)) return fail(ErrorKind::process, "replay beatmap hash is missing");
    return info;
}

Result<ReplayInfo> read_replay_file(const std::filesystem::path& path) {
    std::error_code ec;
    std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) return std::unexpected(io_error(ec));
    // The size is taken from metadata before reading. read_whole_file applies the same limit
    // again, which catches a file that grows in between.
    if (size == 0) return fail(ErrorKind::process, "replay file is empty");
    if (size > max_replay_bytes) {
        // 8 MiB divided by 1 MiB gives "8" in the message.
        return fail(ErrorKind::process, fmt::format("replay file exceeds {} MiB safety limit", max_replay_bytes / (1024 * 1024)));
    }
    auto bytes = read_whole_file(path, max_replay_bytes);
    if (!bytes) return std::unexpected(bytes.error());
    return read_replay_bytes(*bytes);
}

std::string mods_text(std::uint32_t mods) {
    std::string out;
    bool has_dt = false;
    bool has_sd = false;
    // Table order sets both the text order and the hiding: DT comes before NC and SD before PF. So
    // 0x48 gives "HDDT", 0x240 gives "DT", 0x4020 gives "SD", and 0 gives "NM".
    for (const ModName& m : mod_table) {
        if ((mods & m.bit) == 0) continue;
        if (m.text == "NC" && has_dt) continue;
        if (m.text == "PF" && has_sd) continue;
        has_dt = has_dt || m.text == "DT";
        has_sd = has_sd || m.text == "SD";
        out += m.text;
    }
    return out.empty() ? std::string("NM") : out;
}

double replay_accuracy(const ReplayInfo& r) {
    // Geki scores like a 300 and katu as 200. For 3×300, 5 geki, 1 katu and 1 miss, the total is
    // 10 and the points are 2600, which gives 86.67%.
    const std::int64_t total = r.count_300 + r.count_100 + r.count_50 + r.count_geki + r.count_katu + r.count_miss;
    if (total <= 0) return 0.0;
    const std::int64_t points =
        300 * (r.count_300 + r.count_geki) + 200 * r.count_katu + 100 * r.count_100 + 50 * r.count_50;
    return static_cast<double>(points) / (static_cast<double>(total) * 300.0) * 100.0;
}

// The hash and IDs come from the resolved beatmap, not from the replay's stored text.
ReplaySummary summarize_replay(const ReplayInfo& replay, const ResolvedBeatmap& beatmap) {
    return ReplaySummary{
        .beatmap_md5 = beatmap.md5,
        .beatmap_id = beatmap.beatmap_id,
        .beatmap_set_id = beatmap.beatmap_set_id,
        .mods = mods_text(replay.mods),
        .score = replay.score,
        .combo = replay.max_combo,
        .accuracy = replay_accuracy(replay),
    };
}

std::optional<std::string> file_name_text(const std::filesystem::path& path) {
    // A Windows name that is not valid UTF-16 cannot be converted at all.
    std::string name;
    // path::string throws system_error when the name cannot be converted; the UTF-8 check then
    // rejects converted bytes that are not UTF-8.
    try {
        name = path.filename().string();
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    if (!text::is_valid_utf8(name)) return std::nullopt;
    return name;
}

std::string replay_display_title(const std::filesystem::path& replay_path, const std::optional<ResolvedBeatmap>& beatmap) {
    if (beatmap) return fmt::format("{} - {} [{}]", beatmap->artist, beatmap->title, beatmap->difficulty_name);
    const auto name = file_name_text(replay_path);
    // A path ending in a separator has an empty file name, and "." and ".." name no file; all
    // three fall back to "Replay".
    if (!name || name->empty() || *name == "." || *name == "..") return "Replay";
    return *name;
}

}  // namespace ravo::osu_stable
