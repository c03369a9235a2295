#include "osu_stable/osu_db.h"

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "osu_fixtures.h"
#include "test_support/build_paths.h"

namespace ravo::osu_stable {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::ByteWriter;
using testing::DbRecord;
using testing::make_osu_db;
using testing::TempDir;

const std::string md5_a = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string md5_b = "0123456789abcdef0123456789abcdef";
const std::string md5_c = "cccccccccccccccccccccccccccccccc";

std::vector<DbRecord> three_records() {
    return {{.md5 = md5_a, .osu_file_name = "a.osu", .folder_name = "1 A"},
            {.md5 = md5_b, .osu_file_name = "b.osu", .folder_name = "2 B"},
            {.md5 = md5_c, .osu_file_name = "c.osu", .folder_name = "3 C"}};
}

// Every layout switch and the version one below it.
TEST(OsuDb, EveryVersionSwitchReadsItsOwnLayout) {
    const std::int32_t versions[] = {20130101, 20140608, 20140609, 20191105, 20191106, 20250106, 20250107, 20250108};
    for (std::int32_t v : versions) {
        Bytes db = make_osu_db(v, three_records());
        auto found = find_beatmap_in_db_bytes(db, md5_c);  // the last record: every earlier one parsed right
        ASSERT_TRUE(found) << v;
        EXPECT_EQ(*found, (DbBeatmapEntry{md5_c, "c.osu", "3 C"})) << v;

        ByteCursor cursor = osu_db_cursor(db);
        auto header = read_db_header(cursor);
        ASSERT_TRUE(header);
        EXPECT_EQ(header->version, v);
        EXPECT_EQ(header->beatmap_count, 3);
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(read_db_beatmap(cursor, v)) << v;
        EXPECT_EQ(cursor.remaining(), 0u) << v;  // the cursor stands at the end after the last record
    }
}

// Records written for the neighbouring version are misread: the switch
// points are exactly where they belong.
TEST(OsuDb, LayoutSwitchesAreExact) {
    struct Case {
        std::int32_t written;
        std::int32_t header;
    };
    const Case cases[] = {
        {20140608, 20140609}, {20140609, 20140608},  // byte/float difficulty, star lists, field 35
        {20191105, 20191106}, {20191106, 20191105},  // leading record size
        {20250106, 20250107}, {20250107, 20250106},  // 14- or 10-byte star-rating pairs
    };
    for (const Case& c : cases) {
        Bytes records = make_osu_db(c.written, three_records());
        Bytes header = make_osu_db(c.header, {}, 3);
        Bytes db(header.begin(), header.end());
        db.insert(db.end(), records.begin() + static_cast<std::ptrdiff_t>(header.size()), records.end());
        auto found = find_beatmap_in_db_bytes(db, md5_c);
        EXPECT_FALSE(found && found->folder_name == "3 C") << c.written << " read as " << c.header;
    }
    // the sizes differ by exactly what each switch adds
    auto size = [](std::int32_t v) { return testing::db_record_bytes(v, DbRecord{.md5 = md5_a}).size(); };
    EXPECT_EQ(size(20191105), size(20191106) + 4);
    EXPECT_EQ(size(20250106), size(20250107) + 4 * 2 * 4);  // 4 lists of 2 pairs, 4 bytes less each
}

TEST(OsuDb, LookupKeyIsTrimmedAndCaseFolded) {
    Bytes db = make_osu_db(20250107, {{.md5 = "  ABCDEFABCDEFABCDEFABCDEFABCDEFAB "}, {.md5 = md5_b}});
    EXPECT_TRUE(find_beatmap_in_db_bytes(db, "abcdefabcdefabcdefabcdefabcdefab"));
    EXPECT_TRUE(find_beatmap_in_db_bytes(db, " 0123456789ABCDEF0123456789ABCDEF\t"));
    EXPECT_FALSE(find_beatmap_in_db_bytes(db, "0123456789abcdef0123456789abcde"));  // one digit short
    EXPECT_FALSE(find_beatmap_in_db_bytes(db, md5_c));
}

TEST(OsuDb, FirstMatchWinsAndStarMarkersAreNotChecked) {
    Bytes db = make_osu_db(20210316, {{.md5 = md5_a, .folder_name = "first", .star_marker = 0xff},
                                      {.md5 = md5_a, .folder_name = "second"}});
    EXPECT_EQ(find_beatmap_in_db_bytes(db, md5_a)->folder_name, "first");
}

TEST(OsuDb, RecordCountBounds) {
    // The scan stops at the match, so a huge stored count costs nothing here.
    std::vector<DbRecord> one{{.md5 = md5_a}};
    EXPECT_TRUE(find_beatmap_in_db_bytes(make_osu_db(20250107, one, 500000), md5_a));   // at the limit: scanned
    EXPECT_FALSE(find_beatmap_in_db_bytes(make_osu_db(20250107, one, 500001), md5_a));  // above: not read at all
    EXPECT_FALSE(find_beatmap_in_db_bytes(make_osu_db(20250107, one, -1), md5_a));      // negative is huge unsigned
    EXPECT_FALSE(find_beatmap_in_db_bytes(make_osu_db(20250107, one, 0), md5_a));       // nothing to scan
    EXPECT_FALSE(find_beatmap_in_db_bytes(make_osu_db(20250107, one, 2), md5_b));       // runs out: none
}

TEST(OsuDb, DamagedRecordEndsTheLookup) {
    Bytes good = make_osu_db(20250107, {{.md5 = md5_b}});
    // a record whose MD5 string has an invalid marker, then the wanted one
    Bytes bad = testing::db_record_bytes(20250107, {.md5 = md5_a});
    for (std::size_t i = 0; i + 33 < bad.size(); ++i) {
        if (bad[i] == std::byte{0x0b} && bad[i + 1] == std::byte{0x20}) {
            bad[i] = std::byte{0x0c};
            break;
        }
    }
    ByteWriter w;
    w.raw(make_osu_db(20250107, {}, 2)).raw(bad).raw(testing::db_record_bytes(20250107, {.md5 = md5_b}));
    EXPECT_TRUE(find_beatmap_in_db_bytes(good, md5_b));
    EXPECT_FALSE(find_beatmap_in_db_bytes(w.bytes(), md5_b));
}

TEST(OsuDb, CountLimits) {
    struct Case {
        const char* name;
        DbRecord record;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"10,000 star ratings per list", {.md5 = md5_a, .star_ratings = 10000}, std::nullopt},
        {"10,001 star ratings", {.md5 = md5_a, .star_ratings = 10001}, "osu!.db star rating count is invalid"},
        {"100,000 timing points", {.md5 = md5_a, .timing_points = 100000}, std::nullopt},
        {"100,001 timing points", {.md5 = md5_a, .timing_points = 100001}, "osu!.db timing point count is invalid"},
    };
    for (const Case& c : cases) {
        Bytes record = testing::db_record_bytes(20250107, c.record);
        ByteCursor cursor = osu_db_cursor(record);
        auto r = read_db_beatmap(cursor, 20250107);
        if (!c.error) {
            EXPECT_TRUE(r) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), (AppError{ErrorKind::process, *c.error})) << c.name;
        }
        ByteWriter db;
        db.raw(make_osu_db(20250107, {}, 1)).raw(record);
        EXPECT_EQ(find_beatmap_in_db_bytes(db.bytes(), md5_a).has_value(), !c.error) << c.name;
    }
}

TEST(OsuDb, StarRatingsTable) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::int32_t version;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"empty list", ByteWriter().u32(0).take(), 20250107, std::nullopt},
        {"one 10-byte pair", ByteWriter().u32(1).u8(0).i32(0).u8(0).f32(1).take(), 20250107, std::nullopt},
        {"one 14-byte pair", ByteWriter().u32(1).u8(0).i32(0).u8(0).f64(1).take(), 20250106, std::nullopt},
        {"14-byte pair cut short", ByteWriter().u32(1).u8(0).i32(0).u8(0).f32(1).take(), 20250106,
         "unexpected end of osu!.db"},
        {"negative count", ByteWriter().i32(-1).take(), 20250107, "osu!.db star rating count is invalid"},
        {"count missing", ByteWriter().u16(0).take(), 20250107, "unexpected end of osu!.db"},
    };
    for (const Case& c : cases) {
        ByteCursor cursor = osu_db_cursor(c.bytes);
        auto r = skip_db_star_ratings(cursor, c.version);
        if (!c.error) {
            EXPECT_TRUE(r) << c.name;
            EXPECT_EQ(cursor.remaining(), 0u) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message, *c.error) << c.name;
        }
    }
}

TEST(OsuDb, StringErrors) {
    struct Case {
        Bytes bytes;
        std::string error;
    };
    const Case cases[] = {
        {testing::bytes_of({0x01}), "osu!.db string marker is invalid"},
        {testing::bytes_of({0x0b, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}), "osu!.db string length is too large"},
        {testing::bytes_of({0x0b, 0x02, 'a'}), "unexpected end of osu!.db"},
    };
    for (const Case& c : cases) {
        ByteCursor cursor = osu_db_cursor(c.bytes);
        auto r = read_db_string(cursor);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), (AppError{ErrorKind::process, c.error}));
    }
}

// Every prefix of a good database must give none or the entry, never a crash.
TEST(OsuDb, TruncatedDatabasesGiveNone) {
    Bytes db = make_osu_db(20191105, three_records());
    for (std::size_t n = 0; n < db.size(); ++n) {
        auto found = find_beatmap_in_db_bytes(std::span(db).first(n), md5_c);
        EXPECT_FALSE(found) << n;
    }
}

TEST(OsuDbFile, SizeBoundsOfTheFile) {
    TempDir tmp;
    Bytes db = make_osu_db(20250107, {{.md5 = md5_a, .folder_name = "F"}});
    auto write_sized = [&](std::uintmax_t size) {
        testing::write_file(tmp / "osu!.db", db);
        fs::resize_file(tmp / "osu!.db", size);  // sparse: the tail is zeros, never scanned
    };
    EXPECT_FALSE(find_beatmap_in_osu_db(tmp.path(), md5_a));  // no file
    write_sized(0);
    EXPECT_FALSE(find_beatmap_in_osu_db(tmp.path(), md5_a));  // empty
    write_sized(db.size());
    EXPECT_EQ(find_beatmap_in_osu_db(tmp.path(), md5_a)->folder_name, "F");
    write_sized(max_osu_db_bytes);  // exactly 256 MiB is read
    EXPECT_TRUE(find_beatmap_in_osu_db(tmp.path(), md5_a));
    write_sized(max_osu_db_bytes + 1);  // one byte more is not opened
    EXPECT_FALSE(find_beatmap_in_osu_db(tmp.path(), md5_a));
    fs::remove(tmp / "osu!.db");
    fs::create_directory(tmp / "osu!.db");  // not a file
    EXPECT_FALSE(find_beatmap_in_osu_db(tmp.path(), md5_a));
}

// Read through a small window that has to be refilled (and grown for the
// big record), the file lookup answers exactly as the in-memory one.
TEST(OsuDbFile, WindowedReadMatchesTheWholeBuffer) {
    TempDir tmp;
    std::vector<DbRecord> records;
    for (int i = 0; i < 40; ++i) records.push_back({.md5 = std::string(32, static_cast<char>('a' + i % 26)) + std::to_string(i)});
    records[20].timing_points = 30000;  // ~500 KiB: larger than any window below
    records[21].star_ratings = 3000;
    records.push_back({.md5 = md5_c, .folder_name = "last"});
    for (std::int32_t version : {20140608, 20191105, 20250107}) {
        Bytes db = make_osu_db(version, records);
        testing::write_file(tmp / "osu!.db", db);
        for (std::size_t window : {1u, 7u, 64u, 4096u, 1u << 20}) {
            for (const std::string& md5 : {md5_c, records[0].md5, records[21].md5, records[22].md5, md5_b}) {
                EXPECT_EQ(find_beatmap_in_db_file(tmp / "osu!.db", md5, window), find_beatmap_in_db_bytes(db, md5))
                    << version << " window " << window << " " << md5;
            }
        }
        // cut anywhere, the file answers none like the buffer does
        for (std::size_t cut : {db.size() - 1, db.size() / 2, std::size_t{30}}) {
            testing::write_file(tmp / "osu!.db", std::span(db).first(cut));
            EXPECT_FALSE(find_beatmap_in_db_file(tmp / "osu!.db", md5_c, 64)) << cut;
        }
    }
    EXPECT_EQ(find_beatmap_in_db_file(tmp / "osu!.db", md5_c, 64), std::nullopt);
}

class RealOsuDb : public ::testing::TestWithParam<const char*> {};

// The real databases: every record parses, and every MD5 they hold finds
// its own record through the lookup.
TEST_P(RealOsuDb, EveryMd5RoundTrips) {
    const fs::path path = fs::path(test::fixtures_dir()) / "osu" / "osu-db" / GetParam();
    Bytes db = testing::read_bytes_file(path);
    ASSERT_FALSE(db.empty()) << path;
    ByteCursor cursor = osu_db_cursor(db);
    auto header = read_db_header(cursor);
    ASSERT_TRUE(header);
    std::vector<DbBeatmapEntry> entries;
    for (std::int32_t i = 0; i < header->beatmap_count; ++i) {
        auto e = read_db_beatmap(cursor, header->version);
        ASSERT_TRUE(e) << i << ": " << e.error().message;
        entries.push_back(*e);
    }
    ASSERT_FALSE(entries.empty());
    std::set<std::string> seen;
    for (const DbBeatmapEntry& e : entries) {
        if (e.md5.empty() || !seen.insert(e.md5).second) continue;  // the first record of an MD5 answers
        auto found = find_beatmap_in_db_bytes(db, e.md5);
        ASSERT_TRUE(found) << e.md5;
        EXPECT_EQ(*found, e);
        EXPECT_EQ(e.md5.size(), 32u);
        EXPECT_FALSE(e.osu_file_name.empty());
    }
    EXPECT_FALSE(find_beatmap_in_db_bytes(db, "ffffffffffffffffffffffffffffffff"));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RealOsuDb, ::testing::Values("osu!-20210316.db", "osu!-20250108.db"));

}  // namespace
}  // namespace ravo::osu_stable
