/*
 * Parses numbers as .osu files write them and pulls a beatmap's metadata out of .osu text that may
 * arrive in chunks of any size. OsuMetadataParser::feed cuts the bytes into lines and carries an
 * unfinished line in pending_ from one call to the next. handle_line follows the bracketed section
 * headers: it sends Metadata and Difficulty lines to handle_key_value and counts HitObjects lines.
 * finish handles a last line with no newline and fills in the MD5, path and note counts, so it
 * must come after every feed. parse_osu_text and parse_osu_metadata run the parser over a string
 * or over a file read in 64 KiB pieces.
 */
#include "osu_stable/osu_file.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "support/file_access.h"
#include "support/text.h"

namespace ravo::osu_stable {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_digit(c)) return false;
    return true;
}

// Checks the decimal grammar digits [. digits] [(e|E) [+|-] digits] with at
// least one mantissa digit, and on success gives the decimal exponent of the
// leading non-zero digit (saturated), which tells overflow from underflow.
bool decimal_grammar(std::string_view s, std::int64_t& magnitude) {
    std::size_t i = 0;
    std::size_t int_begin = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    std::string_view int_part = s.substr(int_begin, i - int_begin);
    std::string_view frac_part;
    if (i < s.size() && s[i] == '.') {
        std::size_t f = ++i;
        while (i < s.size() && is_digit(s[i])) ++i;
        frac_part = s.substr(f, i - f);
    }
    if (int_part.empty() && frac_part.empty()) return false;
    std::int64_t exponent = 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
        if (i == s.size()) return false;
        for (; i < s.size(); ++i) {
            if (!is_digit(s[i])) return false;
            // The exponent stops growing once it reaches 1e9, so a huge exponent cannot overflow;
            // only its sign and size matter to the caller.
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
        }
        if (negative) exponent = -exponent;
    }
    if (i != s.size()) return false;
    // Worked examples: "12.5e3" gives 2+3=5; "0.00123e2" has no non-zero integer digit, and its
    // first non-zero fraction digit is at index 2, so it gives -2+2=0.
    std::size_t lead = int_part.find_first_not_of('0');
    if (lead != std::string_view::npos) {
        magnitude = static_cast<std::int64_t>(int_part.size() - lead) + exponent;
    } else {
        std::size_t f = frac_part.find_first_not_of('0');
        magnitude = (f == std::string_view::npos ? 0 : -static_cast<std::int64_t>(f)) + exponent;
    }
    return true;
}

}  // namespace

std::optional<std::int64_t> parse_osu_i64(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // all_digits rejects an empty string, a lone sign, a second sign, white space and any other
    // character before from_chars runs.
    if (!all_digits(text)) return std::nullopt;
    // Parse the magnitude as unsigned so that the minimum value fits.
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    constexpr std::uint64_t max_positive = std::numeric_limits<std::int64_t>::max();
    if (negative) {
        // "-9223372036854775808" has magnitude max+1 and maps to the minimum; anything larger
        // fails instead of wrapping.
        if (magnitude > max_positive + 1) return std::nullopt;
        return magnitude == max_positive + 1 ? std::numeric_limits<std::int64_t>::min()
                                             : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > max_positive) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

std::optional<std::uint32_t> parse_osu_u32(std::string_view text) {
    // A "-" is left in place and then fails all_digits; a value over 4294967295 fails through
    // from_chars' range error.
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (!all_digits(text)) return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<double> parse_osu_f64(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    const double sign = negative ? -1.0 : 1.0;
    // Infinity and NaN are matched ignoring ASCII case; NaN drops any sign.
    if (equals_ignore_case(text, "inf") || equals_ignore_case(text, "infinity"))
        return sign * std::numeric_limits<double>::infinity();
    if (equals_ignore_case(text, "nan")) return std::numeric_limits<double>::quiet_NaN();
    std::int64_t magnitude = 0;
    if (!decimal_grammar(text, magnitude)) return std::nullopt;
    double value = 0.0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // On a range error the magnitude picks the result: "1e400" has 1+400=401 and becomes infinity,
    // "1e-400" has -399 and becomes 0. The sign is applied afterwards, so "-1e-400" gives -0.0.
    if (ec == std::errc::result_out_of_range) {
        value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return sign * value;
}

std::uint8_t key_count_from_circle_size(double circle_size) {
    // Converting NaN to an integer is undefined; it means "no key count".
    if (std::isnan(circle_size)) return 0;
    // std::round rounds halves away from zero, and the result is clamped to 1..18: 3.5 gives 4,
    // 0.2 gives 1, 25 gives 18.
    double keys = std::round(circle_size);
    if (keys < 1.0) keys = 1.0;
    if (keys > 18.0) keys = 18.0;
    return static_cast<std::uint8_t>(keys);
}

void OsuMetadataParser::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        std::size_t nl = bytes.find('\n');
        if (nl == std::string_view::npos) {
            pending_.append(bytes);
            return;
        }
        // A line that lies wholly inside one chunk is handled as a view with no copy; pending_ is
        // used only when the line spans chunks.
        if (pending_.empty()) {
            handle_line(bytes.substr(0, nl));
        } else {
            pending_.append(bytes.substr(0, nl));
            handle_line(pending_);
            pending_.clear();
        }
        bytes.remove_prefix(nl + 1);
    }
}

ResolvedBeatmap OsuMetadataParser::finish(std::string_view md5, std::filesystem::path osu_path) {
    if (!pending_.empty()) {
        // pending_ is moved out and cleared before the call, so a second finish does not handle
        // the line again.
        std::string last = std::move(pending_);
        pending_.clear();
        handle_line(last);
    }
    ResolvedBeatmap out = out_;
    out.md5.assign(md5);
    for (char& c : out.md5) c = ascii_lower(c);
    out.osu_path = std::move(osu_path);
    // Each line counted as a long note was counted as a hit object first, and both counts
    // saturate, so this subtraction cannot underflow.
    out.normal_note_count = hit_objects_ - out.long_note_count;  // long notes are a subset
    return out;
}

void OsuMetadataParser::handle_line(std::string_view raw) {
    // Strips the "\r" of a CRLF line ending. Invalid UTF-8 is replaced, and `decoded` keeps the
    // replacement alive while `raw` points into it.
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    std::string decoded;
    if (!text::is_valid_utf8(raw)) {
        decoded = text::utf8_lossy(raw);
        raw = decoded;
    }
    std::string_view line = text::trim(raw);
    if (line.empty()) return;
    if (line.size() >= 2 && line.starts_with("//")) return;
    // Section names are compared case-sensitively; an unknown name switches to `other`, whose
    // lines are ignored.
    if (line.starts_with('[') && line.ends_with(']') && line.size() >= 2) {
        std::string_view name = line.substr(1, line.size() - 2);
        section_ = name == "Metadata"     ? Section::metadata
                   : name == "Difficulty" ? Section::difficulty
                   : name == "HitObjects" ? Section::hit_objects
                                          : Section::other;
        return;
    }
    switch (section_) {
    case Section::metadata:
    case Section::difficulty: handle_key_value(line); break;
    case Section::hit_objects: {
        constexpr std::uint32_t saturated = std::numeric_limits<std::uint32_t>::max();
        if (hit_objects_ != saturated) ++hit_objects_;
        // The fourth comma-separated field is the type; bit 7 marks a hold note.
        std::string_view rest = line;
        std::optional<std::string_view> fourth;
        for (int field = 0; field < 4; ++field) {
            std::size_t comma = rest.find(',');
            if (field == 3) {
                fourth = rest.substr(0, comma);
                break;
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        if (fourth) {
            auto type = parse_osu_u32(*fourth);
            if (type && (*type & 128) != 0 && out_.long_note_count != saturated) ++out_.long_note_count;
        }
        break;
    }
    case Section::other: break;
    }
}

void OsuMetadataParser::handle_key_value(std::string_view line) {
    // Keys are case-sensitive and a repeated key overwrites the earlier value. An ID that does not
    // parse becomes 0, and a CircleSize that does not parse becomes 0.0 and so one key. CircleSize
    // is read only in the Difficulty section, because the else branch runs only there.
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view key = text::trim(line.substr(0, colon));
    std::string_view value = text::trim(line.substr(colon + 1));
    if (section_ == Section::metadata) {
        if (key == "Title") out_.title.assign(value);
        else if (key == "Artist") out_.artist.assign(value);
        else if (key == "Version") out_.difficulty_name.assign(value);
        else if (key == "BeatmapID") out_.beatmap_id = parse_osu_i64(value).value_or(0);
        else if (key == "BeatmapSetID") out_.beatmap_set_id = parse_osu_i64(value).value_or(0);
    } else if (key == "CircleSize") {
        out_.key_count = key_count_from_circle_size(parse_osu_f64(value).value_or(0.0));
    }
}

ResolvedBeatmap parse_osu_text(std::string_view bytes, std::string_view md5, std::filesystem::path osu_path) {
    OsuMetadataParser parser;
    parser.feed(bytes);
    return parser.finish(md5, std::move(osu_path));
}

Result<ResolvedBeatmap> parse_osu_metadata(const std::filesystem::path& osu_path, std::string_view md5) {
    auto file = files::InputFile::open(osu_path);
    if (!file) return std::unexpected(file.error());
    OsuMetadataParser parser;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        auto n = file->read(buffer.data(), buffer.size());
        // A read error in the middle of the file returns that error and discards whatever was
        // parsed so far.
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        parser.feed(std::string_view(buffer.data(), *n));
    }
    return parser.finish(md5, osu_path);
}

}  // namespace ravo::osu_stable
