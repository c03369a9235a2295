#include "osu_stable/resolve.h"

#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "osu_stable/osu_db.h"
#include "osu_stable/osu_file.h"
#include "platform/file_identity.h"
#include "support/digest.h"
#include "support/file_access.h"
#include "support/files.h"
#include "support/text.h"

namespace ravo::osu_stable {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only regular files (links followed) are hashed: reading a FIFO or a device
// that happens to carry a .osu name would block the watcher for good.
bool is_regular(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

bool has_osu_extension(const std::filesystem::path& path) {
    std::string ext = files::path_text(path.extension());
    if (!text::is_valid_utf8(ext) || ext.size() != 4) return false;
    return ext[0] == '.' && ascii_lower(ext[1]) == 'o' && ascii_lower(ext[2]) == 's' && ascii_lower(ext[3]) == 'u';
}

// The matching file's metadata, added to the cache.
Result<std::optional<ResolvedBeatmap>> accept(BeatmapCache* cache, const std::filesystem::path& path,
                                              const std::string& digest) {
    auto beatmap = parse_osu_metadata(path, digest);
    if (!beatmap) return std::unexpected(beatmap.error());
    if (cache != nullptr) insert_cached_beatmap(*cache, *beatmap);
    return std::optional<ResolvedBeatmap>(std::move(*beatmap));
}

Result<std::optional<ResolvedBeatmap>> walk_songs(const std::filesystem::path& songs_dir, std::string_view replay_md5,
                                                  BeatmapCache* cache) {
    std::vector<std::filesystem::path> stack{songs_dir};
    // A folder is listed once whatever path reaches it (links, "." or bind
    // mounts of the same folder), so a cycle of links ends.
    std::set<platform::FileIdentity> listed;
    if (auto id = platform::file_identity(songs_dir)) listed.insert(*id);
    while (!stack.empty()) {
        std::filesystem::path folder = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        std::filesystem::directory_iterator it(folder, ec);
        if (ec) continue;
        for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const std::filesystem::path& path = it->path();
            // A real folder is known from the listing; a link needs a stat.
            std::error_code type_ec;
            bool symlink = it->is_symlink(type_ec);
            bool directory = symlink ? std::filesystem::is_directory(path, type_ec) : it->is_directory(type_ec);
            if (directory) {
                auto id = platform::file_identity(path);
                if (id && listed.insert(*id).second) stack.push_back(path);
                continue;
            }
            if (!has_osu_extension(path) || !is_regular(path)) continue;
            auto digest = file_md5_hex(path);
            if (!digest || !md5_matches(replay_md5, *digest)) continue;
            return accept(cache, path, *digest);
        }
    }
    return std::optional<ResolvedBeatmap>{};
}

}  // namespace

Result<std::string> file_md5_hex(const std::filesystem::path& path) { return digest::file_md5_hex(path); }

bool md5_matches(std::string_view replay_md5, std::string_view digest) {
    if (replay_md5.size() != digest.size()) return false;
    for (std::size_t i = 0; i < digest.size(); ++i)
        if (ascii_lower(replay_md5[i]) != ascii_lower(digest[i])) return false;
    return true;
}

Result<std::optional<ResolvedBeatmap>> find_beatmap_in_songs(const std::filesystem::path& songs_dir,
                                                             std::string_view replay_md5) {
    return walk_songs(songs_dir, replay_md5, nullptr);
}

Result<std::optional<ResolvedBeatmap>> resolve_beatmap_by_md5(const OsuStablePaths& paths, BeatmapCache& cache,
                                                              std::string_view replay_md5) {
    // Stage 1: an earlier answer, if its file still has the digest.
    if (auto entry = lookup_cached_beatmap(cache, replay_md5)) {
        const std::filesystem::path cached = files::path_from_utf8(entry->osu_path);
        if (is_regular(cached)) {
            auto digest = file_md5_hex(cached);
            if (!digest) return std::unexpected(digest.error());
            if (md5_matches(replay_md5, *digest)) return std::optional(cache_entry_from_parts(*entry, *digest));
        }
    }

    // Stage 2: osu!stable's database names the folder and file.
    if (auto record = find_beatmap_in_osu_db(paths.root, replay_md5)) {
        // Links and junctions resolved, so a folder name that leads out of
        // Songs through one is not taken.
        auto candidate = resolved_path(paths.songs_dir / files::path_from_utf8(record->folder_name) /
                                       files::path_from_utf8(record->osu_file_name));
        if (candidate && path_starts_with(*candidate, paths.songs_dir) && !files::same_path(*candidate, paths.songs_dir) &&
            is_regular(*candidate)) {
            auto digest = file_md5_hex(*candidate);
            if (!digest) return std::unexpected(digest.error());
            if (md5_matches(replay_md5, *digest)) return accept(&cache, *candidate, *digest);
        }
    }

    // Stage 3: hash every .osu file under Songs until one matches.
    return walk_songs(paths.songs_dir, replay_md5, &cache);
}

}  // namespace ravo::osu_stable
