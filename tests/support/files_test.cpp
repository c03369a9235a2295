#include "support/files.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/files_testing.h"
#include "test_support/temp_dir.h"

namespace ravo::files {
namespace {

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

int entries(const std::filesystem::path& dir) {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

TEST(Files, AtomicWriteReplacesWhole) {
    test::TempDir dir;
    auto path = dir.path() / "config.json";
    ASSERT_TRUE(write_atomic(path, "old"));
    ASSERT_TRUE(write_atomic(path, "new contents"));
    EXPECT_EQ(slurp(path), "new contents");
    EXPECT_EQ(entries(dir.path()), 1);
}

TEST(Files, EveryFailedStepKeepsTheOldFileAndLeavesNoTemporary) {
    test::TempDir dir;
    auto path = dir.path() / "history.json";
    ASSERT_TRUE(write_atomic(path, "old"));
    for (int n = 0;; ++n) {
        testing::fail_step(n);
        auto r = write_atomic(path, std::string(200000, 'x'));
        testing::fail_step(-1);
        if (r) {
            EXPECT_EQ(slurp(path), std::string(200000, 'x'));
            break;
        }
        EXPECT_EQ(r.error().kind, ErrorKind::io);
        EXPECT_EQ(slurp(path), "old") << "step " << n;
        EXPECT_EQ(entries(dir.path()), 1) << "step " << n;
        ASSERT_LT(n, 50);
    }
}

TEST(Files, ReadTextRefusesInvalidUtf8AndFolders) {
    test::TempDir dir;
    auto bad = dir.path() / "bad";
    std::ofstream(bad, std::ios::binary) << "ok\xFF";
    auto r = read_text(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "I/O error: stream did not contain valid UTF-8");
    auto missing = read_text(dir.path() / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
    EXPECT_FALSE(read_text(dir.path()));
}

TEST(Files, ReadBytesLimit) {
    test::TempDir dir;
    auto p = dir.path() / "f";
    std::ofstream(p, std::ios::binary) << "12345";
    EXPECT_TRUE(read_bytes(p, 5));
    EXPECT_TRUE(read_bytes(p, 6));
    EXPECT_FALSE(read_bytes(p, 4));
}

TEST(Files, AppendKeepsEarlierContent) {
    test::TempDir dir;
    auto p = dir.path() / "latest.log";
    ASSERT_TRUE(append(p, "a\n"));
    ASSERT_TRUE(append(p, "b\n"));
    EXPECT_EQ(slurp(p), "a\nb\n");
}

}  // namespace
}  // namespace ravo::files
