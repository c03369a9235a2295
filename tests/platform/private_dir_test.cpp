#include "platform/private_dir.h"

#include <fstream>

#include <gtest/gtest.h>

#include "platform/scratch.h"

namespace ravo::platform {
namespace {

namespace fs = std::filesystem;
using test::mode_of;
using test::ScratchDir;

TEST(PrivateDir, CreatesMissingFoldersOwnerOnly) {
    ScratchDir scratch;
    test::UmaskGuard umask(0);  // a permissive umask must not widen the folder
    const fs::path dir = scratch / "a" / "b" / "secrets";
    ASSERT_TRUE(create_private_dir(dir));
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(mode_of(dir), 0700);
    // Twice is fine.
    ASSERT_TRUE(create_private_dir(dir));
    EXPECT_EQ(mode_of(dir), 0700);
}

TEST(PrivateDir, NarrowsAnExistingFolder) {
    ScratchDir scratch;
    const fs::path dir = scratch / "secrets";
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms(0755));
    std::ofstream(dir / "api_token.dpapi") << "00";
    ASSERT_TRUE(create_private_dir(dir));
    EXPECT_EQ(mode_of(dir), 0700);
    EXPECT_TRUE(fs::exists(dir / "api_token.dpapi"));  // contents untouched
}

TEST(PrivateDir, RefusesAFileInTheWay) {
    ScratchDir scratch;
    std::ofstream(scratch / "secrets") << "not a folder";
    fs::permissions(scratch / "secrets", fs::perms(0644));
    EXPECT_EQ(create_private_dir(scratch / "secrets"), std::unexpected(io_error(EEXIST)));
    EXPECT_EQ(create_private_dir(scratch / "secrets" / "below").error().kind, ErrorKind::io);
    // The file is neither replaced nor re-moded.
    EXPECT_TRUE(fs::is_regular_file(scratch / "secrets"));
    EXPECT_EQ(mode_of(scratch / "secrets"), 0644);
}

}  // namespace
}  // namespace ravo::platform
