/*
 * Exercises the osu!stable replay reader at three levels. Byte-level tests feed
 * `read_replay_bytes` buffers built by `make_replay` from a `ReplaySpec`, or by hand with
 * `ByteWriter`. File-level tests call `read_replay_file` on temporary files and on fixture
 * replays. Summary tests cover `mods_text`, `replay_accuracy` and `replay_display_title`. Failures
 * are compared as whole `AppError` values, so both the kind and the exact message are fixed.
 */
#include "osu_stable/replay.h"

#include <cmath>

#include <gtest/gtest.h>

#include "osu_fixtures.h"
#include "test_support/build_paths.h"
#include "test_support/not_unicode.h"
#include "test_support/os_errors.h"

namespace ravo::osu_stable {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::bytes_of;
using testing::ByteWriter;
using testing::make_replay;
using testing::ReplaySpec;
using testing::TempDir;

// Built once at namespace scope from the fixtures folder; the file-level tests open real `.osr`
// replays from here.
const fs::path replays = fs::path(test::fixtures_dir()) / "osu" / "replays";

TEST(ReplayBytes, ReadsEveryStoredField) {
    // Only `mods` is set; every other expected value below is what `make_replay` writes by
    // default.
    auto r = read_replay_bytes(make_replay(ReplaySpec{.mods = 0x48}));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, (ReplayInfo{.beatmap_md5 = "0123456789abcdef0123456789abcdef",
                              .player_name = "player",
                              .count_300 = 400,
                              .count_100 = 30,
                              .count_50 = 10,
                              .count_geki = 500,
                              .count_katu = 50,
                              .count_miss = 10,
                              .score = 987654,
                              .max_combo = 1234,
                              .mods = 0x48,
                              .online_score_id = 12345}));
}

TEST(ReplayBytes, ErrorTable) {
    // Takes the buffer by value, so `good` stays whole and each case gets its own truncated copy
    // of the first `n` bytes.
    auto cut = [](Bytes b, std::size_t n) {
        b.resize(n);
        return b;
    };
    const Bytes good = make_replay({});
    struct Case {
        const char* name;
        Bytes bytes;
        std::string error;
    };
    // Mode 0 with nothing after it reports "not mania" rather than truncation, and a lone 3
    // reports truncation. So the mode byte is judged before any further read, and only mode 3
    // reads on. The length case is refused once a ninth byte still has its high bit set, instead
    // of reading more bytes.
    const Case cases[] = {
        {"empty buffer", Bytes{}, "unexpected end of replay data"},
        {"one byte holding 3", bytes_of({3}), "unexpected end of replay data"},
        {"mode 0 with nothing after it", bytes_of({0}), std::string(replay_not_mania_message)},
        {"mode 1, rest truncated", bytes_of({1, 0, 0}), std::string(replay_not_mania_message)},
        {"mode 2", make_replay({.mode = 2}), std::string(replay_not_mania_message)},
        {"mode 4", make_replay({.mode = 4}), std::string(replay_not_mania_message)},
        {"cut inside the counts", cut(good, 60), "unexpected end of replay data"},
        {"bad string marker", ByteWriter().u8(3).i32(1).u8(0x0a).take(), "replay string marker is invalid"},
        {"ninth length byte continues",
         ByteWriter().u8(3).i32(1).raw(bytes_of({0x0b, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80})).take(),
         "replay string length is too large"},
        {"empty beatmap hash", make_replay({.beatmap_md5 = ""}), "replay beatmap hash is missing"},
        {"blank beatmap hash", make_replay({.beatmap_md5 = " \t "}), "replay beatmap hash is missing"},
        // the hash is tested last: a truncated file reports the truncation
        {"empty hash and cut data", make_replay({.beatmap_md5 = "", .data_length = 10, .data_bytes = 3, .tail = {}}),
         "unexpected end of replay data"},
        {"data length past the end", make_replay({.data_length = 100, .data_bytes = 4, .tail = {}}),
         "unexpected end of replay data"},
        {"huge data length", make_replay({.data_length = 0x7fffffff, .tail = {}}), "unexpected end of replay data"},
    };
    // Every malformed buffer, truncated or invalid, is a `process` error; none of them is reported
    // as `io`.
    for (const Case& c : cases) {
        auto r = read_replay_bytes(c.bytes);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), (AppError{ErrorKind::process, c.error})) << c.name;
    }
}

TEST(ReplayBytes, OnlineScoreIdTail) {
    struct Case {
        const char* name;
        ReplaySpec spec;
        std::optional<std::int64_t> want;
    };
    // The tail is read as a little-endian signed 64-bit id only when at least eight bytes follow
    // the data. For example, {2,0,0,0,0,0,0,0} gives 2 and eight 0xff bytes give -1; seven or
    // fewer bytes give no id.
    const Case cases[] = {
        {"ends right after the data", {.tail = {}}, std::nullopt},
        {"one byte after the data", {.tail = bytes_of({1})}, std::nullopt},
        {"seven bytes after the data", {.tail = bytes_of({1, 2, 3, 4, 5, 6, 7})}, std::nullopt},
        {"eight zero bytes", {.tail = Bytes(8)}, 0},
        {"negative id", {.tail = bytes_of({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})}, -1},
        {"extra bytes after the id are ignored", {.tail = bytes_of({2, 0, 0, 0, 0, 0, 0, 0, 9, 9})}, 2},
        // a negative length skips nothing: the id comes from the bytes after the length
        {"negative data length", {.data_length = -1, .data_bytes = 0, .tail = bytes_of({7, 0, 0, 0, 0, 0, 0, 0})}, 7},
        {"zero data length", {.data_length = 0, .data_bytes = 0, .tail = bytes_of({5, 0, 0, 0, 0, 0, 0, 0})}, 5},
    };
    for (const Case& c : cases) {
        auto r = read_replay_bytes(make_replay(c.spec));
        ASSERT_TRUE(r) << c.name << ": " << r.error().message;
        EXPECT_EQ(r->online_score_id, c.want) << c.name;
    }
}

TEST(ReplayBytes, WideningAndLossyText) {
    ReplaySpec spec;
    // 40000 does not fit in int16, so it is stored as 40000 - 65536 = -25536, and the reader
    // returns it signed, unchanged.
    spec.count_300 = static_cast<std::int16_t>(40000);  // stored as 0x9C40
    // The byte 0xff is not valid UTF-8; the reader replaces it with U+FFFD, encoded as EF BF BD,
    // instead of failing.
    spec.player = "pl\xff" "ayer";
    auto r = read_replay_bytes(make_replay(spec));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->count_300, -25536);
    EXPECT_EQ(r->player_name, "pl\xEF\xBF\xBD" "ayer");
    // the stored hash is kept as it is, spaces included
    auto spaced = read_replay_bytes(make_replay({.beatmap_md5 = " ABC "}));
    ASSERT_TRUE(spaced);
    EXPECT_EQ(spaced->beatmap_md5, " ABC ");
}

TEST(ReplayFile, SizeLimitsAndIoErrors) {
    TempDir tmp;
    auto missing = read_replay_file(tmp / "missing.osr");
    ASSERT_FALSE(missing);
    // The expected message comes from `os_error_text`, given both the POSIX errno and the Windows
    // code, so the test holds on either platform.
    EXPECT_EQ(missing.error(), (AppError{ErrorKind::io, test::os_error_text(ENOENT, 2)}));

    testing::write_file(tmp / "empty.osr", Bytes{});
    EXPECT_EQ(read_replay_file(tmp / "empty.osr").error(), (AppError{ErrorKind::process, "replay file is empty"}));

    // a valid replay padded to exactly 8 MiB passes; one byte more is refused unread
    Bytes padded = make_replay({});
    // The reader ignores bytes past the online id, so zero padding keeps the replay valid; only
    // the file size decides the limit.
    padded.resize(max_replay_bytes);
    testing::write_file(tmp / "limit.osr", padded);
    EXPECT_TRUE(read_replay_file(tmp / "limit.osr"));
    padded.push_back(std::byte{0});
    testing::write_file(tmp / "over.osr", padded);
    EXPECT_EQ(read_replay_file(tmp / "over.osr").error(),
              (AppError{ErrorKind::process, "replay file exceeds 8 MiB safety limit"}));

    // Opening a directory as a replay is an `io` failure; only the kind is checked, not the
    // message.
    fs::create_directory(tmp / "dir.osr");
    auto dir = read_replay_file(tmp / "dir.osr");
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().kind, ErrorKind::io);
}

TEST(ReplayFile, RealManiaReplay) {
    auto r = read_replay_file(replays / "mania.osr");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->beatmap_md5, "d4ea3ccfac21f5a328ee4d74ca5803e8");
    EXPECT_EQ(r->player_name, "Evening");
    EXPECT_EQ(r->count_300, 711);
    EXPECT_EQ(r->count_100, 2);
    EXPECT_EQ(r->count_50, 0);
    EXPECT_EQ(r->count_geki, 2578);
    EXPECT_EQ(r->count_katu, 28);
    EXPECT_EQ(r->count_miss, 0);
    EXPECT_EQ(r->score, 987307);
    EXPECT_EQ(r->max_combo, 3508);
    EXPECT_EQ(r->mods, 0u);

    ResolvedBeatmap beatmap{.md5 = "d4ea3ccfac21f5a328ee4d74ca5803e8", .artist = "A", .title = "T",
                            .difficulty_name = "7K", .beatmap_id = 5, .beatmap_set_id = 6};
    ReplaySummary s = summarize_replay(*r, beatmap);
    EXPECT_EQ(s.beatmap_md5, beatmap.md5);
    EXPECT_EQ(s.beatmap_id, 5);
    EXPECT_EQ(s.beatmap_set_id, 6);
    EXPECT_EQ(s.mods, "NM");
    EXPECT_EQ(s.score, 987307);
    EXPECT_EQ(s.combo, 3508);
    // The weights are 300 for 300s and gekis, 200 for katus, 100 for 100s and 50 for 50s. Here
    // that is 300·(711+2578) + 200·28 + 100·2 = 992500, over 300 times 3319 judgements.
    EXPECT_DOUBLE_EQ(s.accuracy, 992500.0 / (3319.0 * 300.0) * 100.0);
    // Without a resolved beatmap the title is the file name; with one it is "artist - title
    // [difficulty]".
    EXPECT_EQ(replay_display_title(replays / "mania.osr", std::nullopt), "mania.osr");
    EXPECT_EQ(replay_display_title(replays / "mania.osr", beatmap), "A - T [7K]");
}

TEST(ReplayFile, OtherModesAreRefusedAsNotMania) {
    // Standard, taiko and catch fixtures, older formats included, all fail as `process` errors
    // whose displayed text names osu!mania.
    for (const char* name : {"replay.osr", "replay_old_replayid.osr", "std-20210316.osr", "taiko.osr", "ctb.osr"}) {
        auto r = read_replay_file(replays / name);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().kind, ErrorKind::process) << name;
        EXPECT_NE(r.error().display().find("osu!mania replays"), std::string::npos) << name;
    }
}

TEST(ReplaySummary, ModsText) {
    struct Case {
        std::uint32_t mods;
        std::string_view want;
    };
    // Bits with no text are dropped, and an empty result prints "NM". NC and PF are hidden when DT
    // or SD is also set. Names follow table order, not bit order: 0x108000 gives "4K" (0x8000)
    // before "FI" (0x100000).
    const Case cases[] = {
        {0, "NM"},
        {0x80, "NM"},                       // a bit without text
        {0x4 | 0x800 | 0x80000000u, "NM"},  // more bits without text
        {0x240, "DT"},                      // NC hidden by DT
        {0x200, "NC"},                      // NC alone
        {0x4020, "SD"},                     // PF hidden by SD
        {0x4000, "PF"},
        {0x18, "HDHR"},                     // table order
        {0x108000, "4KFI"},
        {0x48, "HDDT"},
        {0x1 | 0x2 | 0x40000000, "NFEZMR"},
        {0x1000000 | 0x2000000 | 0x4000000 | 0x8000000 | 0x10000000 | 0x20000000, "9KCO1K3K2KV2"},
        {0x10000 | 0x20000 | 0x40000 | 0x80000 | 0x200000, "5K6K7K8KRD"},
        {0x100 | 0x400, "HTFL"},
    };
    for (const Case& c : cases) EXPECT_EQ(mods_text(c.mods), c.want) << std::hex << c.mods;
}

TEST(ReplaySummary, Accuracy) {
    struct Case {
        const char* name;
        ReplayInfo r;
        double want;
    };
    // Worked example: 300·900 + 200·50 + 100·30 + 50·10 = 283500 over 300·1000 = 94.5%. A zero or
    // negative judgement total yields 0 rather than a division.
    const Case cases[] = {
        {"worked example", {.count_300 = 400, .count_100 = 30, .count_50 = 10, .count_geki = 500, .count_katu = 50,
                            .count_miss = 10}, 94.5},
        {"no judgements", {}, 0.0},
        {"only misses", {.count_miss = 7}, 0.0},
        {"only gekis", {.count_geki = 3}, 100.0},
        {"negative total", {.count_300 = -5}, 0.0},
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(replay_accuracy(c.r), c.want) << c.name;
}

TEST(ReplaySummary, DisplayTitle) {
    // Falls back to "Replay" when the path has no file name or its name is not valid Unicode.
    EXPECT_EQ(replay_display_title("/x/abc.osr", std::nullopt), "abc.osr");
    EXPECT_EQ(replay_display_title("/x/", std::nullopt), "Replay");
    EXPECT_EQ(replay_display_title("", std::nullopt), "Replay");
    EXPECT_EQ(replay_display_title(test::not_unicode_path("/x/a", ".osr"), std::nullopt), "Replay");
    ResolvedBeatmap b{.artist = "A", .title = "T", .difficulty_name = "Hard"};
    EXPECT_EQ(replay_display_title("/x/abc.osr", b), "A - T [Hard]");
}

}  // namespace
}  // namespace ravo::osu_stable
