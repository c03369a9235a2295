// The line splitter of the renderer's output streams.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "render/renderer_process.h"

namespace ravo::render {
namespace {

std::vector<std::string> split(const std::vector<std::string>& pieces, std::size_t max_line = max_line_bytes) {
    std::vector<std::string> lines;
    LineSplitter splitter([&](std::string_view line) { lines.emplace_back(line); }, max_line);
    for (const auto& piece : pieces) splitter.feed(piece);
    splitter.finish();
    return lines;
}

TEST(LineSplitter, Lines) {
    struct Case {
        const char* why;
        std::vector<std::string> pieces;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"line feeds end lines; a CR before one goes with it", {"a\r\nb\n"}, {"a", "b"}},
        {"a CR elsewhere is a character", {"a\rb\n"}, {"a\rb"}},
        {"a line split over reads", {"ab", "c", "d\ne"}, {"abcd", "e"}},
        {"the last line without a line feed counts", {"x\ny"}, {"x", "y"}},
        {"empty lines are lines", {"\n\n"}, {"", ""}},
        {"nothing after a line that is not UTF-8", {"ok\n", "bad \xff\n", "later 50%\n"}, {"ok"}},
        {"a valid character split over reads", {"caf\xc3", "\xa9\n"}, {"caf\xc3\xa9"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split(c.pieces), c.lines) << c.why;
}

TEST(LineSplitter, LongLinesAreCutAtTheLimit) {
    // limit - 1, limit and limit + 1 bytes; the rest of a long line is dropped.
    EXPECT_EQ(split({std::string(7, 'a') + "\nb\n"}, 8), (std::vector<std::string>{"aaaaaaa", "b"}));
    EXPECT_EQ(split({std::string(8, 'a') + "\nb\n"}, 8), (std::vector<std::string>{"aaaaaaaa", "b"}));
    EXPECT_EQ(split({std::string(9, 'a') + "\nb\n"}, 8), (std::vector<std::string>{"aaaaaaaa", "b"}));
    // A cut never splits a character, so the line stays UTF-8.
    EXPECT_EQ(split({"aaaaaa\xc3\xa9\xc3\xa9\nb\n"}, 7), (std::vector<std::string>{"aaaaaa", "b"}));
    EXPECT_EQ(split({std::string(20, 'z')}, 8), (std::vector<std::string>{"zzzzzzzz"}));
}

TEST(LineSplitter, LinearInALongLine) {
    // 64 MiB without a line feed in 8 KiB reads: a rescan of the pending
    // line on every read would take minutes and hold all of it.
    std::vector<std::string> lines;
    LineSplitter splitter([&](std::string_view line) { lines.emplace_back(line); });
    const std::string piece(8192, '7');
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 8192; ++i) splitter.feed(piece);
    splitter.feed("%\nnext 5%\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), max_line_bytes);
    EXPECT_EQ(lines[1], "next 5%");
}

}  // namespace
}  // namespace ravo::render
