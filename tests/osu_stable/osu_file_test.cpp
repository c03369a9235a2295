/*
 * Checks the .osu text reader against small inline texts, real beatmap files and missing paths.
 * The helpers `parse` and `keys_of` drive `parse_osu_text` with a fixed MD5 and path, so each case
 * reads only what it changes. The cases cover several areas: how `CircleSize` becomes a key count,
 * the bare number parsers, how section headers and keys are matched, and how the fourth field of a
 * hit object line sorts notes into long or normal. Feeding `OsuMetadataParser` in chunks must give
 * the same `ResolvedBeatmap` as parsing the whole text at once.
 */
#include "osu_stable/osu_file.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "osu_fixtures.h"
#include "test_support/build_paths.h"
#include "test_support/os_errors.h"

namespace ravo::osu_stable {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const fs::path beatmaps = fs::path(test::fixtures_dir()) / "osu" / "beatmaps";

// The MD5 is passed as "ABC", so tests that check `md5` expect the lower-cased "abc".
ResolvedBeatmap parse(std::string_view text) { return parse_osu_text(text, "ABC", "/m/x.osu"); }

std::uint8_t keys_of(std::string_view circle_size_line) {
    // The line is put inside a [Difficulty] section because `CircleSize` is only read there; the
    // same line under [Metadata] gives 0.
    return parse("[Difficulty]\n" + std::string(circle_size_line) + "\n").key_count;
}

TEST(OsuFile, CircleSizeToKeyCount) {
    struct Case {
        const char* line;
        std::uint8_t want;
    };
    // The value is rounded half away from zero and clamped to 1..18. For example, 4.5 rounds to 5,
    // 0 is raised to 1 and 25 is cut to 18; NaN alone gives 0, the same as no key count at all.
    const Case cases[] = {
        {"CircleSize:4", 4},
        {"CircleSize:4.5", 5},       // half away from zero
        {"CircleSize:7.49", 7},
        {"CircleSize:0", 1},         // lower limit
        {"CircleSize:25", 18},       // upper limit
        {"CircleSize:abc", 1},       // unparsable counts as 0.0
        {"CircleSize:", 1},          // empty value likewise
        {"CircleSize:NaN", 0},       // NaN gives no key count (and no undefined conversion)
        {"CircleSize:-nan", 0},
        {"CircleSize:inf", 18},
        {"CircleSize:-Infinity", 1},
        {"CircleSize:+6", 6},
        {"CircleSize:1e1", 10},
        {"CircleSize:1e400", 18},    // overflow is infinity
        {"CircleSize:1e-400", 1},    // underflow is zero
        {"CircleSize:.5e1", 5},
        {"CircleSize:6.", 6},
        {"CircleSize:0x10", 1},      // no hex
        {"CircleSize:nan(1)", 1},    // not a float here
        {"CircleSize: 5 ", 5},       // the value is trimmed
        {"CircleSize : 5", 5},       // so is the key
        {"circlesize:5", 0},         // keys are compared exactly
        {"CircleSize:5\nCircleSize:9", 9},  // the last line wins
    };
    // Each line is parsed as a file of its own, so no case leaks into the next.
    for (const Case& c : cases) EXPECT_EQ(keys_of(c.line), c.want) << c.line;
    EXPECT_EQ(parse("[Metadata]\nCircleSize:5\n").key_count, 0);  // only in Difficulty
    EXPECT_EQ(parse("").key_count, 0);
}

TEST(OsuFile, ValueParsers) {
    EXPECT_EQ(parse_osu_i64("-5"), -5);
    EXPECT_EQ(parse_osu_i64("+5"), 5);
    // Both ends of the int64 range are accepted exactly; one past the maximum is rejected rather
    // than wrapped.
    EXPECT_EQ(parse_osu_i64("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(parse_osu_i64("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    EXPECT_FALSE(parse_osu_i64("9223372036854775808"));
    EXPECT_FALSE(parse_osu_i64("12a"));
    EXPECT_FALSE(parse_osu_i64(""));
    EXPECT_FALSE(parse_osu_i64("-"));
    EXPECT_FALSE(parse_osu_i64("+-1"));
    // These bare parsers do no trimming: surrounding spaces are stripped only when a line is split
    // into key and value.
    EXPECT_FALSE(parse_osu_i64(" 1"));
    EXPECT_EQ(parse_osu_u32("4294967295"), 4294967295u);
    EXPECT_FALSE(parse_osu_u32("4294967296"));
    // A sign is accepted only as "+" for the unsigned parser; "-1" fails instead of wrapping to
    // 4294967295.
    EXPECT_FALSE(parse_osu_u32("-1"));
    EXPECT_EQ(parse_osu_u32("+128"), 128u);
    // `parse_osu_f64` accepts "nan", so the key count has to test for NaN itself before converting
    // it to an integer.
    EXPECT_TRUE(std::isnan(*parse_osu_f64("nan")));
    EXPECT_FALSE(parse_osu_f64("."));
    EXPECT_FALSE(parse_osu_f64("1e"));
    EXPECT_FALSE(parse_osu_f64("e5"));
}

TEST(OsuFile, Metadata) {
    // Lines before the first header are ignored, and CRLF endings are accepted. A header is
    // matched exactly once the whole line is trimmed, so "[metadata]" and "[ Metadata]" open
    // sections the parser does not read. The later `Version` line therefore wins and the final
    // `Title` is dropped.
    ResolvedBeatmap b = parse(
        "osu file format v14\n"
        "Title:before any section\n"
        "[Metadata]\r\n"
        "Title:Song: The Remix \r\n"   // everything after the first colon, trimmed
        "Artist:Someone\n"
        "title:lower-case key\n"       // ignored
        "Version:Insane\n"
        "BeatmapID:-5\n"
        "BeatmapSetID:12a\n"           // does not parse: 0
        "no colon here\n"
        "[metadata]\n"
        "Artist:lower-case section\n"  // ignored
        "  [Metadata]  \n"              // spaces around the line are trimmed away
        "Version:Hard\n"
        "[ Metadata]\n"
        "Title:space inside the brackets\n");
    EXPECT_EQ(b.title, "Song: The Remix");
    EXPECT_EQ(b.artist, "Someone");
    EXPECT_EQ(b.difficulty_name, "Hard");
    EXPECT_EQ(b.beatmap_id, -5);
    EXPECT_EQ(b.beatmap_set_id, 0);
    // The MD5 comes from the argument, not the text, and is stored lower-cased.
    EXPECT_EQ(b.md5, "abc");  // lower-cased
    EXPECT_EQ(b.osu_path, fs::path("/m/x.osu"));

    struct Case {
        const char* value;
        std::int64_t want;
    };
    // An empty value, a value that overflows int64, or one with an inner space each leaves the ID
    // at 0.
    const Case ids[] = {{"", 0}, {"99999999999999999999", 0}, {"+7", 7}, {"1 2", 0}};
    for (const Case& c : ids) EXPECT_EQ(parse(std::string("[Metadata]\nBeatmapID:") + c.value).beatmap_id, c.want) << c.value;
}

TEST(OsuFile, HitObjectCounting) {
    struct Case {
        const char* line;
        std::uint32_t long_notes;
        std::uint32_t normal_notes;
    };
    // The fourth comma field is the type. A note is long when bit 7 (128) is set: 255 has it,
    // while 256 sets only bit 8. A type that does not parse as u32 counts the line as a normal
    // note. Only lines starting with "//" are skipped.
    const Case cases[] = {
        {"64,192,1000,128,0,2000:0:0:0:0:", 1, 0},  // hold note
        {"64,192,1000,1,0,0:0:0:0:", 0, 1},         // normal note
        {"64,192,1000,129,0", 1, 0},
        {"64,192,1000,255", 1, 0},
        {"64,192,1000,256,0", 0, 1},                // bit 7 clear
        {"64,192,1000, 128,0", 0, 1},               // a space: does not parse
        {"64,192,1000,-128,0", 0, 1},               // negative: does not parse
        {"64,192,1000,+128", 1, 0},
        {"64,192,1000", 0, 1},                      // no fourth field
        {"no commas", 0, 1},
        {"//64,192,1000,128", 0, 0},                // a comment is not counted
        {"/", 0, 1},                                // a single slash is
        {"64,192,1000,4294967296", 0, 1},           // out of range
    };
    for (const Case& c : cases) {
        ResolvedBeatmap b = parse(std::string("[HitObjects]\n") + c.line + "\n");
        EXPECT_EQ(b.long_note_count, c.long_notes) << c.line;
        EXPECT_EQ(b.normal_note_count, c.normal_notes) << c.line;
    }
    // two HitObjects sections both count; a last line without a line feed counts
    ResolvedBeatmap b = parse("[HitObjects]\n1,1,1,128\n[Events]\n1,1,1,128\n[HitObjects]\n1,1,1,1\n\n1,1,1,128");
    EXPECT_EQ(b.long_note_count, 2u);
    EXPECT_EQ(b.normal_note_count, 1u);
}

TEST(OsuFile, InvalidUtf8IsReplaced) {
    // The byte 0xFF is not valid UTF-8 and becomes U+FFFD, which is EF BF BD in UTF-8.
    ResolvedBeatmap b = parse("[Metadata]\nTitle:a\xff" "b\n");
    EXPECT_EQ(b.title, "a\xEF\xBF\xBD" "b");
}

// Fed in pieces of every size, the parser gives the same answer as fed whole.
TEST(OsuFile, ChunkedFeedMatchesWholeText) {
    // The text ends in a bare CR after CRLF lines and includes an invalid byte, so some piece
    // sizes split a CRLF pair or cut a line mid-value.
    const std::string text = testing::osu_text("T\xff", 7, 5, 3) + "\r\n[Metadata]\r\nArtist:Last\r";
    const ResolvedBeatmap whole = parse_osu_text(text, "m", "p");
    for (std::size_t piece = 1; piece < 40; ++piece) {
        // A new parser is made for each piece size, since `feed` keeps partial lines and section
        // state between calls.
        OsuMetadataParser parser;
        for (std::size_t i = 0; i < text.size(); i += piece) parser.feed(std::string_view(text).substr(i, piece));
        EXPECT_EQ(parser.finish("m", "p"), whole) << piece;
    }
}

TEST(OsuFile, RealManiaBeatmaps) {
    struct Case {
        const char* file;
        std::string_view title;
        std::string_view artist;
        std::string_view version;
        std::int64_t id;
        std::int64_t set_id;
        std::uint8_t keys;
        std::uint32_t long_notes;
        std::uint32_t normal_notes;
    };
    // Normal notes are given as total hit objects minus long notes.
    const Case cases[] = {
        {"294291.osu", "Gohan wa Okazu", "HTT", "S.Star's 7K Another", 294291, 113273, 7, 92, 1219 - 92},
        {"3718961.osu", "Fukashigi no Karte (K@keru Bootleg Remix)", "Seishun Buta Yarou Cast",
         "Sar4CORE! [1.15x Rate]", 3718961, -1, 4, 26, 4910 - 26},
    };
    for (const Case& c : cases) {
        auto b = parse_osu_metadata(beatmaps / c.file, "D41D8CD98F00B204E9800998ECF8427E");
        ASSERT_TRUE(b) << c.file;
        EXPECT_EQ(b->title, c.title);
        EXPECT_EQ(b->artist, c.artist);
        EXPECT_EQ(b->difficulty_name, c.version);
        EXPECT_EQ(b->beatmap_id, c.id);
        EXPECT_EQ(b->beatmap_set_id, c.set_id);
        EXPECT_EQ(b->key_count, c.keys) << c.file;
        EXPECT_EQ(b->long_note_count, c.long_notes) << c.file;
        EXPECT_EQ(b->normal_note_count, c.normal_notes) << c.file;
        EXPECT_EQ(b->md5, "d41d8cd98f00b204e9800998ecf8427e");
    }
}

TEST(OsuFile, UnreadableFileIsAnIoError) {
    TempDir tmp;
    auto missing = parse_osu_metadata(tmp / "missing.osu", "x");
    ASSERT_FALSE(missing);
    // A missing file must fail with the `io` kind and the operating system's not-found message,
    // not with an empty beatmap.
    EXPECT_EQ(missing.error(), (AppError{ErrorKind::io, test::os_error_text(ENOENT, 2)})) << missing.error().message;
    auto dir = parse_osu_metadata(tmp.path(), "x");
    ASSERT_FALSE(dir);
    // Windows refuses to open a folder as a file: access denied.
    EXPECT_EQ(dir.error(), (AppError{ErrorKind::io, test::os_error_text(EISDIR, 5)})) << dir.error().message;
}

}  // namespace
}  // namespace ravo::osu_stable
