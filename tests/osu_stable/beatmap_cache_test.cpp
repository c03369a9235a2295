/*
 * Checks the beatmap cache keyed by a beatmap's digest: how keys are normalised on insert and
 * lookup, how a stored entry maps back to a ResolvedBeatmap, and the exact JSON text it writes.
 * Reading is lenient: malformed or out-of-range input gives an empty cache, not an error. Only I/O
 * problems, such as invalid UTF-8 or a directory where the file should be, come back as errors.
 * Saving is checked by failing each of its steps in turn and confirming the old file survives.
 */
#include "osu_stable/beatmap_cache.h"

#include <regex>

#include <gtest/gtest.h>

#include "osu_fixtures.h"
#include "support/files_testing.h"

namespace ravo::osu_stable {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// The mixed-case digest, the quotes in the artist, the negative id and a count at the u32 maximum
// make every round trip exercise case folding, escaping, sign and range at once.
ResolvedBeatmap sample_beatmap(std::string md5 = "0123456789ABCDEF0123456789abcdef") {
    return ResolvedBeatmap{.md5 = std::move(md5),
                           .artist = "Artist \"Q\"",
                           .title = "Title",
                           .difficulty_name = "7K Hard",
                           .osu_path = "/songs/1 A/map.osu",
                           .beatmap_id = -5,
                           .beatmap_set_id = 42,
                           .long_note_count = 7,
                           .normal_note_count = 4294967295u,
                           .key_count = 7};
}

// Insert stores under the normalised key and lookup normalises its argument, so "...ABCDEF\t"
// finds the entry inserted as " ...ABCDEF ".
TEST(BeatmapCache, KeyIsTrimmedAndLowerCased) {
    EXPECT_EQ(beatmap_cache_key("  ABCdef \n"), "abcdef");
    BeatmapCache cache;
    insert_cached_beatmap(cache, sample_beatmap(" 0123456789ABCDEF0123456789ABCDEF "));
    ASSERT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.begin()->first, "0123456789abcdef0123456789abcdef");
    auto e = lookup_cached_beatmap(cache, "0123456789abcdef0123456789ABCDEF\t");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->osu_path, "/songs/1 A/map.osu");
    EXPECT_EQ(e->key_count, 7);
    EXPECT_EQ(e->beatmap_id, -5);
    // A key with no entry gives an empty result, not an error.
    EXPECT_FALSE(lookup_cached_beatmap(cache, "ffff"));
    // the RFC 3339 form with "+00:00", never "Z"
    EXPECT_TRUE(std::regex_match(e->last_verified_at,
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
        << e->last_verified_at;
}

// The digest comes from the argument rather than from the stored entry, so the expected beatmap
// takes the same md5 before comparing.
TEST(BeatmapCache, EntryFromParts) {
    BeatmapCache cache;
    ResolvedBeatmap b = sample_beatmap();
    insert_cached_beatmap(cache, b);
    ResolvedBeatmap back = cache_entry_from_parts(cache.begin()->second, "fresh-digest");
    b.md5 = "fresh-digest";
    EXPECT_EQ(back, b);
}

// Entries are written in map order, each nested one level deeper than its key. Members follow a
// fixed order, and the timestamp string is kept exactly as stored.
TEST(BeatmapCacheJson, WrittenForm) {
    EXPECT_EQ(beatmap_cache_json({}), "{}");
    BeatmapCache cache;
    cache["abc"] = CachedBeatmapEntry{.osu_path = "/s/m.osu", .beatmap_id = -1, .beatmap_set_id = 2, .artist = "A",
                                      .title = "T", .difficulty_name = "D", .key_count = 4, .long_note_count = 5,
                                      .normal_note_count = 6, .last_verified_at = "2025-01-02T03:04:05.120+00:00"};
    // A second, identical entry checks the ",\n" between entries and that no comma follows the
    // last one.
    cache["def"] = cache["abc"];
    const std::string entry =
        "{\n"
        "    \"osuPath\": \"/s/m.osu\",\n"
        "    \"beatmapId\": -1,\n"
        "    \"beatmapSetId\": 2,\n"
        "    \"artist\": \"A\",\n"
        "    \"title\": \"T\",\n"
        "    \"difficultyName\": \"D\",\n"
        "    \"keyCount\": 4,\n"
        "    \"longNoteCount\": 5,\n"
        "    \"normalNoteCount\": 6,\n"
        "    \"lastVerifiedAt\": \"2025-01-02T03:04:05.120+00:00\"\n"
        "  }";
    EXPECT_EQ(beatmap_cache_json(cache), "{\n  \"abc\": " + entry + ",\n  \"def\": " + entry + "\n}");
    // the same text the pretty printer gives for the whole object
    json::Ordered whole = json::Ordered::object();
    for (const auto& [k, v] : cache) whole[k] = json::to_value(v);
    EXPECT_EQ(beatmap_cache_json(cache), json::dump_pretty(whole));
    // Reading the written text gives back the same map, entry for entry.
    EXPECT_EQ(parse_beatmap_cache(beatmap_cache_json(cache)), cache);
}

// Every case holds at most one entry, so a count of 0 shows that the input or its one entry was
// rejected.
TEST(BeatmapCacheJson, ReadingTable) {
    // This entry sits at the edges that must still be accepted: the minimum 64-bit beatmapId,
    // keyCount 255 and longNoteCount at the u32 maximum.
    const std::string good =
        R"({"osuPath":"/m.osu","beatmapId":-9223372036854775808,"beatmapSetId":1,"artist":"a","title":"t",)"
        R"("difficultyName":"d","keyCount":255,"longNoteCount":4294967295,"normalNoteCount":0,"lastVerifiedAt":"x"})";
    struct Case {
        const char* name;
        std::string text;
        std::size_t entries;
    };
    const Case cases[] = {
        {"one entry", "{\"k\": " + good + "}", 1},
        {"empty object", "{}", 0},
        {"an array is not a cache", "[]", 0},
        {"extra member is ignored", "{\"k\": " + good.substr(0, good.size() - 1) + ",\"extra\":[1]}}", 1},
        {"entry as an array of the ten values",
         R"({"k": ["/m.osu", 1, 2, "a", "t", "d", 4, 5, 6, "x"]})", 1},
        {"missing lastVerifiedAt", R"({"k": {"osuPath":"/m.osu","beatmapId":1,"beatmapSetId":1,"artist":"a",)"
                                   R"("title":"t","difficultyName":"d","keyCount":4,"longNoteCount":0,"normalNoteCount":0}})", 0},
        {"keyCount of 300", "{\"k\": " + std::regex_replace(good, std::regex("255"), "300") + "}", 0},
        {"negative count", "{\"k\": " + std::regex_replace(good, std::regex("4294967295"), "-1") + "}", 0},
        {"id as a string", "{\"k\": " + std::regex_replace(good, std::regex("\"beatmapSetId\":1"), "\"beatmapSetId\":\"1\"") + "}", 0},
        {"text after the object", "{} x", 0},
        {"white space after the object", "{}\n \t", 0},
        {"not JSON", "{", 0},
        {"empty file", "", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_beatmap_cache(c.text).size(), c.entries) << c.name;
}

TEST(BeatmapCacheFile, LoadAndSave) {
    TempDir tmp;
    const fs::path file = tmp / "data" / "beatmap-cache.json";
    // A missing file loads as an empty cache, not as an error.
    EXPECT_TRUE(load_beatmap_cache(file).value().empty());  // missing: empty

    ASSERT_TRUE(save_beatmap_cache(file, {}));  // creates the data folder
    EXPECT_EQ(test::read_file(file), "{}");

    BeatmapCache cache;
    insert_cached_beatmap(cache, sample_beatmap());
    ASSERT_TRUE(save_beatmap_cache(file, cache));
    EXPECT_EQ(load_beatmap_cache(file).value(), cache);  // negative id and u32 max round-trip

    write_file(file, std::string_view("{ not json"));
    EXPECT_TRUE(load_beatmap_cache(file).value().empty());  // corrupt: empty, no error

    // A 0xff byte inside a key is not valid UTF-8. Unlike broken JSON, this is reported as an io
    // error with this exact message.
    write_file(file, std::string_view("{\"\xff\": 1}"));
    auto not_utf8 = load_beatmap_cache(file);
    ASSERT_FALSE(not_utf8);
    EXPECT_EQ(not_utf8.error(), (AppError{ErrorKind::io, "stream did not contain valid UTF-8"}));

    fs::remove(file);
    // A directory at the file's path makes loading fail with an io error.
    fs::create_directory(file);
    auto dir = load_beatmap_cache(file);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().kind, ErrorKind::io);

    // A regular file standing where the parent folder should be makes the save fail with an io
    // error.
    write_file(tmp / "blocker", std::string_view("x"));
    auto blocked = save_beatmap_cache(tmp / "blocker" / "beatmap-cache.json", {});
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind, ErrorKind::io);
}

// A failing step of the save leaves the old file whole and no temporary file.
TEST(BeatmapCacheFile, FailedSaveKeepsTheOldFile) {
    // Each pass makes save step number `step` fail, then clears the injection with -1 so the
    // directory check and later loads run normally. The loop stops at the first step count the
    // save gets past. Before that, every failed pass must leave exactly one file holding the old
    // "{}". ASSERT_LT stops the loop if a save never succeeds.
    TempDir tmp;
    const fs::path file = tmp / "beatmap-cache.json";
    ASSERT_TRUE(save_beatmap_cache(file, {}));
    BeatmapCache cache;
    insert_cached_beatmap(cache, sample_beatmap());
    for (int step = 0;; ++step) {
        files::testing::fail_step(step);
        auto r = save_beatmap_cache(file, cache);
        files::testing::fail_step(-1);
        std::size_t entries = 0;
        // Any leftover temporary file would show up as a second directory entry.
        for (const auto& e : fs::directory_iterator(tmp.path())) {
            (void)e;
            ++entries;
        }
        EXPECT_EQ(entries, 1u) << step;  // no temporary file left
        if (r) break;
        EXPECT_EQ(test::read_file(file), "{}") << step;
        ASSERT_LT(step, 50);
    }
    EXPECT_EQ(load_beatmap_cache(file).value(), cache);
}

}  // namespace
}  // namespace ravo::osu_stable
