#include "platform/file_identity.h"

#include <fstream>

#include <gtest/gtest.h>

#include "scratch.h"

namespace ravo::platform {
namespace {

namespace fs = std::filesystem;

TEST(FileIdentity, SameFileBySeveralPathsAndDifferentFilesApart) {
    test::ScratchDir dir;
    fs::create_directories(dir / "a" / "b");
    fs::create_directories(dir / "c");
    std::ofstream(dir / "a" / "file.osu") << "x";
    std::ofstream(dir / "a" / "other.osu") << "x";
    fs::create_directory_symlink(dir / "a", dir / "c" / "link");

    auto id = [](const fs::path& p) { return file_identity(p).value(); };
    // Another spelling of a folder, and a link to it, give its identity.
    EXPECT_EQ(id(dir / "a"), id(dir / "a" / "b" / ".."));
    EXPECT_EQ(id(dir / "a"), id(dir / "c" / "link"));
    EXPECT_EQ(id(dir / "a" / "file.osu"), id(dir / "c" / "link" / "file.osu"));
    // Nested and sibling folders, and files with equal contents, differ.
    EXPECT_NE(id(dir / "a"), id(dir / "a" / "b"));
    EXPECT_NE(id(dir / "a"), id(dir / "c"));
    EXPECT_NE(id(dir / "a" / "file.osu"), id(dir / "a" / "other.osu"));
}

TEST(FileIdentity, MissingPathIsTheSystemsError) {
    test::ScratchDir dir;
    // Error 2 is the missing file on Linux (ENOENT) and on Windows alike.
    auto missing = file_identity(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::io);
    EXPECT_TRUE(missing.error().message.ends_with(" (os error 2)")) << missing.error().message;
    fs::create_directory_symlink(dir / "missing", dir / "dangling");
    EXPECT_EQ(file_identity(dir / "dangling").error().kind, ErrorKind::io);
}

}  // namespace
}  // namespace ravo::platform
