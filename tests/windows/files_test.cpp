// The file primitives on Windows: the atomic write replacing a file through
// MoveFileExW, every failed step keeping the old file, wide paths, appends.
#include "support/files.h"

#include <fstream>

#include <gtest/gtest.h>

#include "scratch.h"
#include "support/files_testing.h"

namespace ravo::files {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

int entries(const fs::path& dir) {
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

TEST(WindowsFiles, AtomicWriteReplacesAFileWhole) {
    ScratchDir scratch;
    const auto path = scratch / L"c\u00f6nfig.json";
    ASSERT_TRUE(write_atomic(path, "old contents, longer than the new ones"));
    ASSERT_TRUE(write_atomic(path, "new"));
    EXPECT_EQ(slurp(path), "new");
    EXPECT_EQ(entries(scratch.path()), 1);  // no temporary left
    auto read = read_text(path);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, "new");
}

TEST(WindowsFiles, EveryFailedStepKeepsTheOldFileAndLeavesNoTemporary) {
    ScratchDir scratch;
    const auto path = scratch / "history.json";
    ASSERT_TRUE(write_atomic(path, "old"));
    for (int n = 0;; ++n) {
        testing::fail_step(n);
        auto r = write_atomic(path, std::string(3 << 20, 'x'));  // more than one write
        testing::fail_step(-1);
        if (r) {
            EXPECT_EQ(slurp(path), std::string(3 << 20, 'x'));
            break;
        }
        EXPECT_EQ(r.error().kind, ErrorKind::io);
        EXPECT_TRUE(r.error().message.ends_with("(os error 1117)")) << r.error().message;
        EXPECT_EQ(slurp(path), "old") << "step " << n;
        EXPECT_EQ(entries(scratch.path()), 1) << "step " << n;
        ASSERT_LT(n, 50);
    }
}

TEST(WindowsFiles, ReadsRefuseWhatTheyMust) {
    ScratchDir scratch;
    std::ofstream(scratch / "bad", std::ios::binary) << "ok\xFF";
    EXPECT_EQ(read_text(scratch / "bad"), std::unexpected(AppError{ErrorKind::io, "stream did not contain valid UTF-8"}));
    const auto missing = read_text(scratch / "missing");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.ends_with("(os error 2)")) << missing.error().message;
    EXPECT_FALSE(read_text(scratch.path()));  // a folder

    std::ofstream(scratch / "f", std::ios::binary) << "12345";
    EXPECT_EQ(read_bytes(scratch / "f", 5)->size(), 5u);
    EXPECT_FALSE(read_bytes(scratch / "f", 4));
}

TEST(WindowsFiles, AppendsAndCreatesFolders) {
    ScratchDir scratch;
    const auto logs = scratch / L"d\u00e4ta" / "logs";
    ASSERT_TRUE(create_dirs(logs));
    ASSERT_TRUE(create_dirs(logs));
    ASSERT_TRUE(append(logs / "latest.log", "a\n"));
    ASSERT_TRUE(append(logs / "latest.log", "b\n"));
    EXPECT_EQ(slurp(logs / "latest.log"), "a\nb\n");
    const auto utf8 = (logs / "latest.log").u8string();
    EXPECT_EQ(path_text(logs / "latest.log"), std::string(utf8.begin(), utf8.end()));
    EXPECT_EQ(path_text(fs::path(std::wstring(L"a") + wchar_t(0xD800))), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace ravo::files
