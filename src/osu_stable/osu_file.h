#pragma once

// The .osu beatmap file reader. Lenient: only a file that cannot be read is
// an error; missing sections, keys and unparsable values give empty texts and
// zeros.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "osu_stable/beatmap.h"
#include "support/result.h"

namespace ravo::osu_stable {

// Parses .osu text fed in pieces of any size (a line may span pieces), so a
// file is read in chunks and never held whole. Not thread-safe.
class OsuMetadataParser {
public:
    void feed(std::string_view bytes);
    // Handles the last line (one without a line feed) and returns the result.
    ResolvedBeatmap finish(std::string_view md5, std::filesystem::path osu_path);

private:
    enum class Section : std::uint8_t { other, metadata, difficulty, hit_objects };
    void handle_line(std::string_view raw);
    void handle_key_value(std::string_view line);

    std::string pending_;  // a line not yet ended by a line feed
    Section section_ = Section::other;
    ResolvedBeatmap out_;
    std::uint32_t hit_objects_ = 0;
};

// Reads `osu_path` (an `io` error with the OS text when it cannot be read)
// and fills a ResolvedBeatmap with `md5` lower-cased.
Result<ResolvedBeatmap> parse_osu_metadata(const std::filesystem::path& osu_path, std::string_view md5);
// The same over text already in memory.
ResolvedBeatmap parse_osu_text(std::string_view bytes, std::string_view md5, std::filesystem::path osu_path = {});

// The value rules of the reader, exposed for their tables of cases.
// A signed decimal: optional "+" or "-", digits only, in range.
std::optional<std::int64_t> parse_osu_i64(std::string_view text);
// An unsigned decimal: optional "+", digits only, in range.
std::optional<std::uint32_t> parse_osu_u32(std::string_view text);
// A float in decimal or exponent form, "inf", "infinity" or "nan" (any case,
// optional sign); overflow gives an infinity, underflow zero.
std::optional<double> parse_osu_f64(std::string_view text);
// CircleSize to key count: rounded half away from zero, limited to 1..18; NaN gives 0.
std::uint8_t key_count_from_circle_size(double circle_size);

}  // namespace ravo::osu_stable
