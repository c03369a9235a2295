#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace ravo::osu_stable {

// The local beatmap found for a replay.
struct ResolvedBeatmap {
    std::string md5{};  // 32 lower-case hex digits, computed from the file
    std::string artist{};
    std::string title{};
    std::string difficulty_name{};
    std::filesystem::path osu_path{};
    std::int64_t beatmap_id = 0;
    std::int64_t beatmap_set_id = 0;
    std::uint32_t long_note_count = 0;
    std::uint32_t normal_note_count = 0;
    std::uint8_t key_count = 0;  // 1 to 18; 0 without a usable circle size

    bool operator==(const ResolvedBeatmap&) const = default;
};

}  // namespace ravo::osu_stable
