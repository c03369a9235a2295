#include "state/history.h"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "test_support/profile.h"

namespace ravo::state {
namespace {

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const std::filesystem::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

HistoryEntry entry(std::string title, std::string id = "") {
    return HistoryEntry{std::move(id), "2025-03-04T05:06:07Z", "auto-replay", std::move(title), "d", "waiting", std::nullopt};
}

TEST(History, FirstPushWritesPrettyArray) {
    test::Profile p;
    ASSERT_TRUE(push_history(p.app, entry("one")));
    std::string file = slurp(p.paths.history_file);
    EXPECT_EQ(file.rfind("[\n  {\n    \"id\": \"", 0), 0u);
    EXPECT_NE(file.find("\n    \"url\": null\n  }\n]"), std::string::npos);
    EXPECT_EQ(file.back(), ']');
    auto list = read_history(p.paths);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].id.size(), 36u);  // an empty id gets a UUID
    EXPECT_FALSE((*list)[0].url);
    EXPECT_EQ(p.sink->names(), std::vector<std::string>{"app:state"});
}

TEST(History, KeepsNewest100AndGivenIds) {
    test::Profile p;
    for (int i = 0; i < 101; ++i) ASSERT_TRUE(push_history(p.app, entry(std::to_string(i), i == 100 ? "same" : "")));
    ASSERT_TRUE(push_history(p.app, entry("dup", "same")));
    auto list = read_history(p.paths);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 100u);
    EXPECT_EQ((*list)[0].title, "dup");
    EXPECT_EQ((*list)[0].id, "same");
    EXPECT_EQ((*list)[1].id, "same");  // no check for repeated ids
    EXPECT_EQ(list->back().title, "2");  // 0 and 1 fell off the end
}

struct ReadCase {
    const char* what;
    std::string text;
    std::size_t entries;
};

TEST(History, UnparsableFilesReadAsEmpty) {
    const ReadCase cases[] = {
        {"empty file", "", 0},
        {"an object", "{}", 0},
        {"entry without status", R"([{"id":"a","timestamp":"t","kind":"k","title":"t","detail":"d"}])", 0},
        {"extra key is ignored", R"([{"id":"a","timestamp":"t","kind":"k","title":"t","detail":"d","status":"s","x":1}])", 1},
        {"array form of an entry", R"([["a","t","k","t","d","s",null]])", 1},
        {"trailing text", R"([] x)", 0},
    };
    for (const auto& c : cases) {
        test::Profile p;
        put(p.paths.history_file, c.text);
        auto list = read_history(p.paths);
        ASSERT_TRUE(list) << c.what;
        EXPECT_EQ(list->size(), c.entries) << c.what;
        ASSERT_TRUE(push_history(p.app, entry("new")));
        EXPECT_EQ(read_history(p.paths)->size(), c.entries + 1) << c.what;
        if (c.entries) {
            EXPECT_EQ(slurp(p.paths.history_file).find("\"x\""), std::string::npos) << c.what;
        }
    }
}

TEST(History, NonUtf8FileFailsAndIsKept) {
    test::Profile p;
    put(p.paths.history_file, "[\xFF]");
    auto list = read_history(p.paths);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().display(), "I/O error: stream did not contain valid UTF-8");
    auto pushed = push_history(p.app, entry("x"));
    ASSERT_FALSE(pushed);
    EXPECT_EQ(slurp(p.paths.history_file), "[\xFF]");
    EXPECT_TRUE(p.sink->events().empty());
}

TEST(History, ConcurrentPushesLoseNothing) {
    test::Profile p;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) EXPECT_TRUE(push_history(p.app, entry("e")));
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(read_history(p.paths)->size(), 80u);
}

TEST(History, NewEntryHasIdAndTime) {
    auto e = new_history_entry("render", "t", "d", "started", "https://x");
    EXPECT_EQ(e.id.size(), 36u);
    EXPECT_EQ(e.timestamp.size(), 20u);
    EXPECT_EQ(e.url, "https://x");
    EXPECT_EQ(json::to_compact(e).rfind(R"({"id":")", 0), 0u);
}

}  // namespace
}  // namespace ravo::state
