/*
 * Checks ByteCursor's little-endian reads and its bounds checks, then read_osu_string. A string
 * starts with a marker byte: 0x00 means empty, 0x0B is followed by a LEB128 length and that many
 * bytes of text. Each failure is a process error, and its message tells which check failed: the
 * cursor's own end message, or the marker or length message passed in.
 */
#include "osu_stable/byte_cursor.h"

#include <gtest/gtest.h>

#include "osu_fixtures.h"

namespace ravo::osu_stable {
namespace {

using testing::Bytes;
using testing::bytes_of;
using testing::ByteWriter;

// These messages differ from the "end" text given to each cursor, so every table case shows which
// check stopped it.
constexpr OsuStringMessages messages{"marker bad", "length bad"};

TEST(ByteCursor, ReadsLittleEndianAndStopsAtTheEnd) {
    Bytes b = ByteWriter().u16(0x1234).i32(-2).i64(1LL << 40).f32(1.5f).f64(-2.25).u8(0).u8(7).take();
    // The text given here becomes the message of the process error returned when a read runs past
    // the end.
    ByteCursor c(b, "end!");
    EXPECT_EQ(c.read_u16().value(), 0x1234);
    EXPECT_EQ(c.read_i32().value(), -2);
    EXPECT_EQ(c.read_i64().value(), 1LL << 40);
    EXPECT_EQ(c.read_f32().value(), 1.5f);
    EXPECT_EQ(c.read_f64().value(), -2.25);
    EXPECT_FALSE(c.read_bool().value());
    EXPECT_TRUE(c.read_bool().value());  // any non-zero byte is true
    EXPECT_EQ(c.remaining(), 0u);
    auto r = c.read_u8();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (AppError{ErrorKind::process, "end!"}));
}

// A read that lacks bytes fails without moving the cursor, so the caller can still see where it
// stopped.
TEST(ByteCursor, ShortReadKeepsThePosition) {
    Bytes b = bytes_of({1, 2, 3});
    ByteCursor c(b, "end");
    EXPECT_FALSE(c.read_i32());  // three bytes are not enough
    EXPECT_EQ(c.position(), 0u);
    EXPECT_FALSE(c.skip_bytes(4));
    EXPECT_TRUE(c.skip_bytes(3));
    EXPECT_TRUE(c.skip_bytes(0));
    // position + SIZE_MAX would wrap around, so the skip must fail rather than succeed.
    EXPECT_FALSE(c.skip_bytes(SIZE_MAX));  // no overflow of the position
}

TEST(OsuString, Table) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::optional<std::string> want;  // none: an error
        std::string error;
    };
    // A length may use up to nine LEB128 bytes, and a tenth continuation gives "length bad". In
    // "padded LEB128 of 1", 0x81 gives 1 and continues, 0x80 adds 0, and 0x00 ends, so the length
    // is 1 and the text is "z". A maximal nine-byte length, 2^63-1, must fail as "end" without
    // overflowing. An invalid byte in the text becomes the replacement character.
    const Case cases[] = {
        {"empty marker", bytes_of({0x00}), "", ""},
        {"short text", ByteWriter().str("abc").take(), "abc", ""},
        {"zero length after 0x0B", bytes_of({0x0b, 0x00}), "", ""},
        {"two-byte length", ByteWriter().str(std::string(200, 'x')).take(), std::string(200, 'x'), ""},
        {"other marker", bytes_of({0x0c, 0x01, 'a'}), std::nullopt, "marker bad"},
        {"no marker at all", Bytes{}, std::nullopt, "end"},
        {"0x0B with no length", bytes_of({0x0b}), std::nullopt, "end"},
        {"length runs past the end", bytes_of({0x0b, 0x05, 'a'}), std::nullopt, "end"},
        {"length cut inside LEB128", bytes_of({0x0b, 0x80}), std::nullopt, "end"},
        // nine bytes with the last high bit clear are a valid length (then past the end)
        {"nine-byte length", bytes_of({0x0b, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), std::nullopt, "end"},
        {"ninth byte continues", bytes_of({0x0b, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),
         std::nullopt, "length bad"},
        {"padded LEB128 of 1", bytes_of({0x0b, 0x81, 0x80, 0x00, 'z'}), "z", ""},
        {"maximal nine-byte length", bytes_of({0x0b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}),
         std::nullopt, "end"},
        {"invalid UTF-8 replaced", bytes_of({0x0b, 0x03, 'a', 0xff, 'b'}), "a\xEF\xBF\xBD" "b", ""},
    };
    for (const Case& c : cases) {
        ByteCursor cursor(c.bytes, "end");
        auto r = read_osu_string(cursor, messages);
        // A successful read must also consume every byte of the case.
        if (c.want) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message;
            EXPECT_EQ(*r, *c.want) << c.name;
            EXPECT_EQ(cursor.remaining(), 0u) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), (AppError{ErrorKind::process, c.error})) << c.name;
        }
    }
}

// The marker and length stay consumed when the text is too short: position 2 is just past 0x0b and
// 0x04.
TEST(OsuString, TextPastTheEndLeavesThePositionAtTheText) {
    Bytes b = bytes_of({0x0b, 0x04, 'a', 'b'});
    ByteCursor c(b, "end");
    EXPECT_FALSE(read_osu_string(c, messages));
    EXPECT_EQ(c.position(), 2u);
}

}  // namespace
}  // namespace ravo::osu_stable
