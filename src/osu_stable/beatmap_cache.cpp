/*
 * Holds earlier beatmap resolutions in memory and in a JSON file. Lookup and insert both pass the
 * MD5 through beatmap_cache_key, so a lookup with " ABCD " finds an entry inserted from "abcd". An
 * entry carries no MD5 of its own, so cache_entry_from_parts takes it from the caller. Loading
 * reads and parses the file, and saving renders it with beatmap_cache_json and writes it
 * atomically.
 */
#include "osu_stable/beatmap_cache.h"

#include <system_error>

#include "support/file_access.h"
#include "support/files.h"
#include "support/text.h"
#include "support/time.h"

namespace ravo::osu_stable {

// Only ASCII A to Z change, byte by byte, so UTF-8 bytes pass through unchanged: " 0A9F " becomes
// "0a9f".
std::string beatmap_cache_key(std::string_view md5) {
    std::string key(text::trim(md5));
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
}

std::optional<CachedBeatmapEntry> lookup_cached_beatmap(const BeatmapCache& cache, std::string_view md5) {
    auto it = cache.find(beatmap_cache_key(md5));
    if (it == cache.end()) return std::nullopt;
    return it->second;
}

void insert_cached_beatmap(BeatmapCache& cache, const ResolvedBeatmap& beatmap) {
    // operator[] overwrites any entry already under this key, so inserting a beatmap again
    // refreshes its data and its stamp.
    cache[beatmap_cache_key(beatmap.md5)] = CachedBeatmapEntry{
        .osu_path = files::path_text(beatmap.osu_path),
        .beatmap_id = beatmap.beatmap_id,
        .beatmap_set_id = beatmap.beatmap_set_id,
        .artist = beatmap.artist,
        .title = beatmap.title,
        .difficulty_name = beatmap.difficulty_name,
        .key_count = beatmap.key_count,
        .long_note_count = beatmap.long_note_count,
        .normal_note_count = beatmap.normal_note_count,
        .last_verified_at = time::rfc3339_offset(time::Clock::now()),
    };
}

ResolvedBeatmap cache_entry_from_parts(const CachedBeatmapEntry& entry, std::string_view md5) {
    // The md5 is kept exactly as passed, not normalised.
    return ResolvedBeatmap{
        .md5 = std::string(md5),
        .artist = entry.artist,
        .title = entry.title,
        .difficulty_name = entry.difficulty_name,
        .osu_path = files::path_from_utf8(entry.osu_path),
        .beatmap_id = entry.beatmap_id,
        .beatmap_set_id = entry.beatmap_set_id,
        .long_note_count = entry.long_note_count,
        .normal_note_count = entry.normal_note_count,
        .key_count = entry.key_count,
    };
}

// Assembled entry by entry: one pretty object per key, indented one level,
// which is what pretty-printing the whole object gives without building it.
std::string beatmap_cache_json(const BeatmapCache& cache) {
    if (cache.empty()) return "{}";
    std::string out = "{";
    bool first = true;
    for (const auto& [key, entry] : cache) {
        // Each key starts a new line indented two spaces, and a comma ends the entry before it.
        out += first ? "\n  " : ",\n  ";
        first = false;
        out += json::dump_compact(json::Ordered(key));
        out += ": ";
        std::string value = json::to_pretty(entry);
        // Each newline in the entry's pretty text is followed by two spaces, which pushes its
        // inner lines and closing brace one level right.
        for (char c : value) {
            out += c;
            if (c == '\n') out += "  ";
        }
    }
    out += "\n}";
    return out;
}

BeatmapCache parse_beatmap_cache(std::string_view text) {
    auto value = json::parse_any(text);
    if (!value || !value->is_object()) return {};
    BeatmapCache cache;
    for (const auto& [key, member] : value->items()) {
        auto entry = json::from_value<CachedBeatmapEntry>(member);
        // One bad member drops the whole cache, not just its key. Keys are kept as the file spells
        // them.
        if (!entry) return {};
        cache.emplace(key, std::move(*entry));
    }
    return cache;
}

Result<BeatmapCache> load_beatmap_cache(const std::filesystem::path& cache_file) {
    std::error_code ec;
    (void)std::filesystem::status(cache_file, ec);
    if (ec) return BeatmapCache{};
    auto text = files::read_text(cache_file);
    if (!text) return std::unexpected(text.error());
    return parse_beatmap_cache(*text);
}

Result<void> save_beatmap_cache(const std::filesystem::path& cache_file, const BeatmapCache& cache) {
    // A bare file name has no parent, so no folder is created for it.
    if (cache_file.has_parent_path()) {
        if (auto r = files::create_dirs(cache_file.parent_path()); !r) return r;
    }
    return files::write_atomic(cache_file, beatmap_cache_json(cache));
}

}  // namespace ravo::osu_stable
