#include "osu_stable/installation.h"

#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "osu_fixtures.h"
#include "support/file_access.h"
#include "test_support/env.h"
#include "test_support/links.h"
#include "test_support/os_errors.h"
#include "test_support/platform_skips.h"

namespace ravo::osu_stable {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Sets or unsets LOCALAPPDATA for one test and restores it afterwards.
class ScopedLocalAppData {
public:
    explicit ScopedLocalAppData(std::optional<std::string> value) {
        if (const char* old = std::getenv("LOCALAPPDATA")) old_ = old;
        test::set_env("LOCALAPPDATA", value);
    }
    ~ScopedLocalAppData() {
        test::set_env("LOCALAPPDATA", old_);
    }

private:
    std::optional<std::string> old_;
};

// root/Data/r and root/Songs.
void make_install(const fs::path& root) {
    fs::create_directories(root / "Data" / "r");
    fs::create_directories(root / "Songs");
}

std::string display(const AppError& e) { return e.display(); }

// A root as the lenient view shows it: the OS's final path, which on
// Windows carries the "\\?\" prefix.
fs::path shown_root(const fs::path& path) {
#ifdef _WIN32
    return fs::path(L"\\\\?\\" + fs::canonical(path).native());
#else
    return fs::canonical(path);
#endif
}

TEST(ValidateOverride, Refusals) {
    TempDir tmp;
    make_install(tmp / "osu!");
    write_file(tmp / "file", std::string_view("x"));
    const std::string base = tmp.path().string();
    // Windows names a file in the middle of a path a missing path
    // (ERROR_PATH_NOT_FOUND).
    const std::string missing = test::os_error_text(ENOENT, 2);
    const std::string not_a_directory = test::os_error_text(ENOTDIR, 3);
    struct Case {
        std::string path;
        std::string want;
    };
    const Case cases[] = {
        {"", "invalid input: path cannot be empty"},
        {"relative/osu!", "invalid input: path override must be an absolute local directory"},
        // refused even though it resolves to an existing folder
        {base + "/osu!/Songs/../Data", "invalid input: path override cannot contain parent-directory segments"},
        {"//server/share", "invalid input: network paths are not allowed for osu!stable override"},
        {base + "/missing", "invalid input: path override could not be resolved: " + missing},
        {base + "/file", "invalid input: path override must point to a directory"},
        {base + "/file/below", "invalid input: path override could not be resolved: " + not_a_directory},
        // only the part before a NUL would reach the OS
        {base + std::string("/osu!\0/x", 8),
         "invalid input: path override could not be resolved: " + test::os_error_text(EINVAL, 87)},
    };
    for (const Case& c : cases) {
        auto r = validate_osu_stable_override(c.path);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().kind, ErrorKind::invalid_input);
        EXPECT_EQ(display(r.error()), c.want) << c.path;
    }
}

TEST(ValidateOverride, GivesTheCanonicalFolder) {
    TempDir tmp;
    make_install(tmp / "real" / "osu!");
    const fs::path real = fs::canonical(tmp / "real" / "osu!");
    EXPECT_EQ(validate_osu_stable_override((tmp / "real" / "." / "osu!" / "").string()).value(), real);  // "." and "/"
    RAVO_SKIP_WITHOUT_SYMLINKS();
    ASSERT_TRUE(test::make_symlink(tmp / "real" / "osu!", tmp / "link"));
    EXPECT_EQ(validate_osu_stable_override((tmp / "link").string()).value(), real);  // link followed
}

TEST(CheckOverride, TrimsAndStoresTheCanonicalText) {
    TempDir tmp;
    make_install(tmp / "osu!");
    const std::string real = fs::canonical(tmp / "osu!").string();
    EXPECT_EQ(check_osu_stable_override("   ").value(), "");                 // blank: no override, no check
    EXPECT_EQ(check_osu_stable_override("").value(), "");
    EXPECT_EQ(check_osu_stable_override("  " + real + " \t").value(), real);  // spaces trimmed before the checks
    auto bad = check_osu_stable_override("  osu! ");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "path override must be an absolute local directory");
}

// The forms Windows gives one existing folder: each is stored as the
// folder's own drive path, in the letter case the disk keeps, without a
// prefix or a trailing dot.
TEST(CheckOverride, WindowsFormsOfOneFolder) {
#ifndef _WIN32
    GTEST_SKIP() << "Windows path forms";
#else
    TempDir tmp;
    make_install(tmp / "osu!");
    const std::string stored = fs::canonical(tmp / "osu!").string();
    ASSERT_TRUE(stored.ends_with("\\osu!") && stored[1] == ':') << stored;
    std::string other_case = stored;
    other_case[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(other_case[0])));
    other_case.replace(other_case.size() - 4, 4, "OSU!");
    const std::string forms[] = {
        stored,
        "\\\\?\\" + stored,  // extended-length prefix
        "\\\\.\\" + stored,  // device prefix
        other_case,          // "c:\...\OSU!"
        stored + ".",        // Windows drops a trailing dot
        stored + "\\",
    };
    for (const std::string& form : forms) {
        auto r = check_osu_stable_override(form);
        ASSERT_TRUE(r) << form << ": " << r.error().display();
        EXPECT_EQ(*r, stored) << form;
    }
    auto found = detect_osu_stable_paths("\\\\?\\" + other_case);
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(found->root, files::path_from_utf8(stored));
    EXPECT_EQ(found->songs_dir, files::path_from_utf8(stored) / "Songs");
#endif
}

TEST(ResolveRoot, OverrideWinsElseLocalAppData) {
    TempDir tmp;
    {
        ScopedLocalAppData env(tmp.path().string());
        EXPECT_FALSE(resolve_osu_stable_root("  "));  // no osu! folder there yet
        make_install(tmp / "osu!");
        EXPECT_EQ(resolve_osu_stable_root(" ").value(), tmp / "osu!");
        // an override is taken as it stands, even a wrong one
        EXPECT_EQ(resolve_osu_stable_root(" nowhere ").value(), fs::path("nowhere"));
    }
    {
        ScopedLocalAppData env(std::nullopt);
        EXPECT_FALSE(resolve_osu_stable_root(""));
    }
    {
        ScopedLocalAppData env(std::nullopt);
        test::set_env_not_unicode("LOCALAPPDATA");  // not there
        EXPECT_FALSE(resolve_osu_stable_root(""));
    }
}

TEST(DetectPaths, FromLocalAppDataAndOverride) {
    TempDir tmp;
    make_install(tmp / "osu!");
    ScopedLocalAppData env(tmp.path().string());
    const fs::path root = fs::canonical(tmp / "osu!");

    auto found = detect_osu_stable_paths("   ");  // only spaces: the default folder
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(found->root, root);
    EXPECT_EQ(found->replay_dir, root / "Data" / "r");
    EXPECT_EQ(found->songs_dir, root / "Songs");

    // a wrong override does not fall back to the valid default folder
    auto wrong = detect_osu_stable_paths((tmp / "missing").string());
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind, ErrorKind::invalid_input);
    EXPECT_EQ(wrong.error().message, "path override could not be resolved: " + test::os_error_text(ENOENT, 2));
}

TEST(DetectPaths, Failures) {
    TempDir tmp;
    {
        ScopedLocalAppData env(std::nullopt);
        auto r = detect_osu_stable_paths("");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(),
                  "configuration error: could not detect osu!stable. Set an osu!stable path override in Settings");
    }
    // no Data/r: the message names the override even without one (Windows:
    // ERROR_PATH_NOT_FOUND, as Data is missing too)
    fs::create_directories(tmp / "osu!" / "Songs");
    {
        ScopedLocalAppData env(tmp.path().string());
        auto r = detect_osu_stable_paths("");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "invalid input: path override could not be resolved: " + test::os_error_text(ENOENT, 3));
    }
    // Songs is a link to a folder outside the root
    RAVO_SKIP_WITHOUT_SYMLINKS();
    fs::create_directories(tmp / "elsewhere" / "Songs");
    fs::create_directories(tmp / "linked" / "Data" / "r");
    ASSERT_TRUE(test::make_symlink(tmp / "elsewhere" / "Songs", tmp / "linked" / "Songs"));
    auto r = detect_osu_stable_paths((tmp / "linked").string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "configuration error: osu!stable directories must stay inside the selected osu!stable root");
}

TEST(OsuStableDirs, LenientView) {
    TempDir tmp;
    ScopedLocalAppData env(std::nullopt);

    OsuStableDirs none = osu_stable_dirs((tmp / "missing").string());
    EXPECT_FALSE(none.detected);
    EXPECT_FALSE(none.root || none.replay_dir || none.songs_dir);
    EXPECT_FALSE(osu_stable_dirs("").detected);

    write_file(tmp / "file", std::string_view("x"));
    EXPECT_FALSE(osu_stable_dirs((tmp / "file").string()).detected);  // a file is not a root

    fs::create_directories(tmp / "osu!");
    const fs::path root = shown_root(tmp / "osu!");
    OsuStableDirs bare = osu_stable_dirs((tmp / "osu!").string());
    EXPECT_TRUE(bare.detected);
    EXPECT_EQ(bare.root, root);
    EXPECT_FALSE(bare.replay_dir_ready);
    EXPECT_FALSE(bare.songs_dir_ready);

    make_install(tmp / "osu!");
    // a relative override with ".." is shown when the folder it names exists
    // (from a folder beside it: on Windows the build folder may be on
    // another drive)
    fs::create_directories(tmp / "elsewhere");
    const fs::path old_current = fs::current_path();
    fs::current_path(tmp / "elsewhere");
    OsuStableDirs full = osu_stable_dirs("../osu!");
    fs::current_path(old_current);
    EXPECT_TRUE(full.detected && full.replay_dir_ready && full.songs_dir_ready);
    EXPECT_EQ(full.replay_dir, root / "Data" / "r");
    EXPECT_EQ(full.songs_dir, root / "Songs");
}

TEST(PathStartsWith, WholeComponents) {
    EXPECT_TRUE(path_starts_with("/a/osu!/Songs", "/a/osu!"));
    EXPECT_TRUE(path_starts_with("/a/osu!", "/a/osu!"));
    EXPECT_TRUE(path_starts_with("/a/osu!/x", "/a/osu!/"));
    EXPECT_FALSE(path_starts_with("/a/osu!x/Songs", "/a/osu!"));  // a longer name is not inside
    EXPECT_FALSE(path_starts_with("/a", "/a/osu!"));
}

}  // namespace
}  // namespace ravo::osu_stable
