/*
 * Tests the history file. push_history adds an entry to the front of a pretty-printed JSON array,
 * gives an empty id a 36-character UUID, keeps the newest 100 and emits app:state. read_history
 * reads the array back. A file that does not parse reads as empty, and the first push over one
 * with content renames it to history.json.unreadable- plus a UTC time and logs that. A file that
 * is not UTF-8 is an error and is left as it is. test::Profile supplies paths, an AppHandle and a
 * sink that records emitted events and logs.
 */
#include "state/history.h"

#include <algorithm>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "test_support/file_contents.h"
#include "test_support/profile.h"

namespace ravo::state {
namespace {

// Overwrites the file with the exact bytes; binary mode avoids newline translation.
void put(const std::filesystem::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

HistoryEntry entry(std::string title, std::string id = "") {
    // A fixed timestamp and no url. The id defaults to empty, so push_history assigns a UUID.
    return HistoryEntry{std::move(id), "2025-03-04T05:06:07Z", "auto-replay", std::move(title), "d", "waiting", std::nullopt};
}

TEST(History, FirstPushWritesPrettyArray) {
    test::Profile p;
    ASSERT_TRUE(push_history(p.app, entry("one")));
    std::string file = test::read_file(p.paths.history_file);
    // Two-space indentation with the id key first.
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
    // Pushes "0" to "100", then "dup", 102 in all. The newest come first, so dup, 100, 99 … 2 are
    // kept.
    for (int i = 0; i < 101; ++i) ASSERT_TRUE(push_history(p.app, entry(std::to_string(i), i == 100 ? "same" : "")));
    ASSERT_TRUE(push_history(p.app, entry("dup", "same")));
    auto list = read_history(p.paths);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 100u);
    EXPECT_EQ((*list)[0].title, "dup");
    EXPECT_EQ((*list)[0].id, "same");
    // Entry "100" also has id "same" and stays next to dup.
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
    // A fresh profile for each case, so no renamed files or logs carry over between cases.
    for (const auto& c : cases) {
        test::Profile p;
        put(p.paths.history_file, c.text);
        auto list = read_history(p.paths);
        ASSERT_TRUE(list) << c.what;
        EXPECT_EQ(list->size(), c.entries) << c.what;
        ASSERT_TRUE(push_history(p.app, entry("new")));
        // The push adds to whatever was read, and 0 for an unparsable file.
        EXPECT_EQ(read_history(p.paths)->size(), c.entries + 1) << c.what;
        if (c.entries) {
            // The unknown "x" key is not written back; entries are written from their known
            // fields.
            EXPECT_EQ(test::read_file(p.paths.history_file).find("\"x\""), std::string::npos) << c.what;
        }
    }
}

// The renamed files beside the history file, sorted by name.
std::vector<std::filesystem::path> set_aside(const AppPaths& paths) {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(paths.history_file.parent_path()))
        if (e.path().filename().string().rfind("history.json.unreadable-", 0) == 0) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(History, AnUnparsableFileIsKeptAsideBeforeTheFirstWriteOverIt) {
    struct Case {
        const char* what;
        std::string text;
        bool kept;  // moved aside (blank text holds nothing to keep)
    };
    const Case cases[] = {
        {"broken JSON", R"([{"id":"a","timestamp":"t","kind":"k","title":"lost?","detail":"d","status":"s"})", true},
        {"an object", "{}", true},
        {"entry without status", R"([{"id":"a","timestamp":"t","kind":"k","title":"t","detail":"d"}])", true},
        {"trailing text", "[] x", true},
        {"empty file", "", false},
        {"white space only", " \n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::Profile p;
        put(p.paths.history_file, c.text);
        ASSERT_TRUE(read_history(p.paths));
        // Reading alone moves nothing.
        EXPECT_TRUE(set_aside(p.paths).empty());  // reading alone moves nothing
        ASSERT_TRUE(push_history(p.app, entry("new")));
        // Only the first push renames. The second finds the new file valid, so one file is set
        // aside and two entries remain.
        ASSERT_TRUE(push_history(p.app, entry("newer")));
        EXPECT_EQ(read_history(p.paths)->size(), 2u);
        auto aside = set_aside(p.paths);
        if (!c.kept) {
            EXPECT_TRUE(aside.empty());
            // Blank text is overwritten with no file kept and nothing logged.
            EXPECT_TRUE(p.sink->logs().empty());
            continue;
        }
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(test::read_file(aside[0]), c.text);
        const std::string name = aside[0].filename().string();
        // The suffix is eight digits, T, six digits and Z, a UTC time.
        EXPECT_TRUE(std::regex_match(name, std::regex(R"(history\.json\.unreadable-\d{8}T\d{6}Z)"))) << name;
        EXPECT_EQ(p.sink->logs(),
                  std::vector<std::string>{"History file could not be read; kept it as " + name + " and started a new one"});
    }
}

TEST(History, KeptAsideFilesNeverReplaceEachOther) {
    test::Profile p;
    for (int i = 0; i < 3; ++i) {
        // Each round's distinct text shows which broken file ended up where.
        put(p.paths.history_file, "{" + std::to_string(i));
        ASSERT_TRUE(push_history(p.app, entry("x")));
    }
    auto aside = set_aside(p.paths);
    ASSERT_EQ(aside.size(), 3u);
    std::vector<std::string> texts;
    for (const auto& f : aside) texts.push_back(test::read_file(f));
    // Sorted by content, since the file names sort by time.
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"{0", "{1", "{2"}));
}

TEST(History, NonUtf8FileFailsAndIsKept) {
    test::Profile p;
    put(p.paths.history_file, "[\xFF]");
    auto list = read_history(p.paths);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().display(), "I/O error: stream did not contain valid UTF-8");
    auto pushed = push_history(p.app, entry("x"));
    ASSERT_FALSE(pushed);
    // The file is left byte for byte, and no event is emitted.
    EXPECT_EQ(test::read_file(p.paths.history_file), "[\xFF]");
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
    // 4 threads × 20 = 80, below the cap of 100, so any lost update shows as a shorter list.
    EXPECT_EQ(read_history(p.paths)->size(), 80u);
}

TEST(History, NewEntryHasIdAndTime) {
    auto e = new_history_entry("render", "t", "d", "started", "https://x");
    EXPECT_EQ(e.id.size(), 36u);
    // 20 characters: YYYY-MM-DDTHH:MM:SSZ.
    EXPECT_EQ(e.timestamp.size(), 20u);
    EXPECT_EQ(e.url, "https://x");
    // Compact JSON puts the id key first.
    EXPECT_EQ(json::to_compact(e).rfind(R"({"id":")", 0), 0u);
}

}  // namespace
}  // namespace ravo::state
