#include "platform/temp_dir.h"

#include <fstream>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/scratch.h"

namespace ravo::platform {
namespace {

namespace fs = std::filesystem;
using test::EnvGuard;
using test::mode_of;
using test::ScratchDir;

class UserTempDir : public ::testing::Test {
protected:
    ScratchDir scratch_;
    EnvGuard tmpdir_{"TMPDIR", scratch_.path().string()};
    const fs::path expected_ = scratch_ / ("ravo-" + std::to_string(::geteuid()));
};

TEST_F(UserTempDir, CreatesAnOwnerOnlyFolderBelowTheTempDirectory) {
    test::UmaskGuard umask(0);
    auto dir = user_temp_dir();
    ASSERT_TRUE(dir) << dir.error().display();
    EXPECT_EQ(*dir, expected_);
    EXPECT_EQ(mode_of(*dir), 0700);
    // An existing folder of ours is used again.
    std::ofstream(expected_ / "job") << "x";
    EXPECT_EQ(user_temp_dir(), expected_);
    EXPECT_TRUE(fs::exists(expected_ / "job"));
}

TEST_F(UserTempDir, NarrowsOurOwnWideFolder) {
    fs::create_directory(expected_);
    fs::permissions(expected_, fs::perms(0777));
    EXPECT_EQ(user_temp_dir(), expected_);
    EXPECT_EQ(mode_of(expected_), 0700);
}

TEST_F(UserTempDir, RefusesWhatIsNotARealFolder) {
    // Someone who plants a symlink in the shared temp directory must not
    // get our job files in a folder of their choosing.
    const fs::path target = scratch_ / "planted";
    fs::create_directory(target);
    fs::permissions(target, fs::perms(0777));
    fs::create_directory_symlink(target, expected_);
    auto dir = user_temp_dir();
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().kind, ErrorKind::io);
    EXPECT_EQ(mode_of(target), 0777);  // the chmod never went through the link

    fs::remove(expected_);
    std::ofstream(expected_) << "a file";
    dir = user_temp_dir();
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().kind, ErrorKind::io);
}

TEST_F(UserTempDir, RefusesAnotherUsersFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
    fs::create_directory(expected_);
    fs::permissions(expected_, fs::perms(0777));
    ASSERT_EQ(::chown(expected_.c_str(), 65534, 65534), 0);
    auto dir = user_temp_dir();
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().kind, ErrorKind::io);
    EXPECT_EQ(mode_of(expected_), 0777);  // not ours to change
}

}  // namespace
}  // namespace ravo::platform
