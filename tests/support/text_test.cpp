#include "support/text.h"

#include <gtest/gtest.h>

namespace ravo::text {
namespace {

TEST(Text, TrimUsesUnicodeWhiteSpace) {
    const std::pair<std::string, std::string> cases[] = {
        {"  a b  ", "a b"},
        {"\t\n\r a \v\f", "a"},
        {"\xC2\xA0" "a" "\xE3\x80\x80", "a"},    // no-break space, ideographic space
        {"\xE2\x80\x83" "x", "x"},               // em space
        {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},  // zero-width space is not white space
        {"   ", ""},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(trim(in), out) << in;
    EXPECT_TRUE(is_blank(" \n "));
    EXPECT_FALSE(is_blank(" a "));
}

TEST(Text, Utf8Validation) {
    EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9 \xF0\x9F\x98\x80"));
    EXPECT_FALSE(is_valid_utf8("\xFF"));
    EXPECT_FALSE(is_valid_utf8("\xC3"));          // cut sequence
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // encoded surrogate
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
    EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");  // one replacement for a cut sequence
    EXPECT_EQ(hex_encode(std::string("\x00\xAB\xff", 3)), "00abff");
}

}  // namespace
}  // namespace ravo::text
