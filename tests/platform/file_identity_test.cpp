#include "platform/file_identity.h"

#include <fstream>

#include <gtest/gtest.h>

#include "test_support/links.h"
#include "test_support/platform_skips.h"
#include "test_support/temp_dir.h"

namespace ravo::platform {
namespace {

namespace fs = std::filesystem;

TEST(FileIdentity, SameFileBySeveralPathsAndDifferentFilesApart) {
    test::TempDir temp;
    const fs::path dir = temp.path();
    fs::create_directories(dir / "a" / "b");
    fs::create_directories(dir / "c");
    std::ofstream(dir / "a" / "file.osu") << "x";
    std::ofstream(dir / "a" / "other.osu") << "x";
    fs::create_hard_link(dir / "a" / "file.osu", dir / "c" / "hard.osu");

    auto id = [](const fs::path& p) { return file_identity(p).value(); };
    // Another spelling of a folder gives its identity, a hard link its file's.
    EXPECT_EQ(id(dir / "a"), id(dir / "a" / "b" / ".."));
    EXPECT_EQ(id(dir / "a" / "file.osu"), id(dir / "c" / "hard.osu"));
    // Nested and sibling folders, and files with equal contents, differ.
    EXPECT_NE(id(dir / "a"), id(dir / "a" / "b"));
    EXPECT_NE(id(dir / "a"), id(dir / "c"));
    EXPECT_NE(id(dir / "a" / "file.osu"), id(dir / "a" / "other.osu"));
}

TEST(FileIdentity, LinksAreFollowed) {
    RAVO_SKIP_WITHOUT_SYMLINKS();
    test::TempDir temp;
    const fs::path dir = temp.path();
    fs::create_directories(dir / "a");
    std::ofstream(dir / "a" / "file.osu") << "x";
    ASSERT_TRUE(test::make_symlink(dir / "a", dir / "link"));
    auto id = [](const fs::path& p) { return file_identity(p).value(); };
    EXPECT_EQ(id(dir / "a"), id(dir / "link"));
    EXPECT_EQ(id(dir / "a" / "file.osu"), id(dir / "link" / "file.osu"));
#ifndef _WIN32
    // (Wine shows Windows programs no dangling Unix link at all.)
    ASSERT_TRUE(test::make_symlink(dir / "missing", dir / "dangling"));
    EXPECT_EQ(file_identity(dir / "dangling").error().kind, ErrorKind::io);
#endif
    test::remove_tree(dir);  // without following the link
}

TEST(FileIdentity, MissingPathIsTheSystemsError) {
    test::TempDir temp;
    const fs::path dir = temp.path();
    // Error 2 is the missing file on Linux (ENOENT) and on Windows alike.
    auto missing = file_identity(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::io);
    EXPECT_TRUE(missing.error().message.ends_with(" (os error 2)")) << missing.error().message;
}

}  // namespace
}  // namespace ravo::platform
