#include "osu_stable/resolve.h"

#include <gtest/gtest.h>

#include "osu_fixtures.h"
#include "osu_stable/osu_db.h"
#include "support/digest.h"
#include "support/digest_testing.h"
#include "test_support/links.h"
#include "test_support/os_errors.h"
#include "test_support/platform_skips.h"

namespace ravo::osu_stable {
namespace {

namespace fs = std::filesystem;
using testing::DbRecord;
using testing::TempDir;
using testing::write_file;

// An installation in a temporary folder with helpers to place beatmaps.
class Install {
public:
    Install() {
        fs::create_directories(tmp_ / "osu!" / "Data" / "r");
        fs::create_directories(tmp_ / "osu!" / "Songs");
        paths_ = detect_osu_stable_paths((tmp_ / "osu!").string()).value();
    }
    const OsuStablePaths& paths() const { return paths_; }
    fs::path songs() const { return paths_.songs_dir; }
    fs::path outside() const { return tmp_.path(); }

    // Writes a beatmap below Songs and returns its MD5.
    std::string add(const fs::path& relative, std::string_view title) {
        std::string text = testing::osu_text(title, 7, 3, 2);
        write_file(songs() / relative, text);
        return digest::md5_hex(text);
    }
    void write_db(const std::vector<DbRecord>& records) {
        write_file(paths_.root / "osu!.db", testing::make_osu_db(20250107, records));
    }

private:
    TempDir tmp_;
    OsuStablePaths paths_;
};

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

TEST(FileMd5, DigestOfTheWholeFile) {
    TempDir tmp;
    write_file(tmp / "empty", std::string_view(""));
    EXPECT_EQ(file_md5_hex(tmp / "empty").value(), "d41d8cd98f00b204e9800998ecf8427e");
    std::string big(1'000'003, 'x');  // more than one read chunk
    write_file(tmp / "big", big);
    EXPECT_EQ(file_md5_hex(tmp / "big").value(), digest::md5_hex(big));
    EXPECT_EQ(file_md5_hex(tmp / "missing").error(), (AppError{ErrorKind::io, test::os_error_text(ENOENT, 2)}));
}

TEST(Md5Matches, LengthAndAsciiCase) {
    EXPECT_TRUE(md5_matches("ABCdef", "abcdef"));
    EXPECT_FALSE(md5_matches(" abcdef", "abcdef"));  // not trimmed here
    EXPECT_FALSE(md5_matches("abcde", "abcdef"));
}

TEST(Resolve, SongsWalkFindsNestedBeatmapsAndCachesThem) {
    Install install;
    install.add("1 A/a.osu", "A");
    std::string md5 = install.add("2 B/deeper/still/b.osu", "B");
    BeatmapCache cache;
    auto r = resolve_beatmap_by_md5(install.paths(), cache, upper(md5));  // upper-case replay hash
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->title, "B");
    EXPECT_EQ((*r)->md5, md5);
    EXPECT_EQ((*r)->osu_path, install.songs() / "2 B/deeper/still/b.osu");
    EXPECT_EQ((*r)->key_count, 7);
    ASSERT_TRUE(lookup_cached_beatmap(cache, md5));
    EXPECT_EQ(lookup_cached_beatmap(cache, md5)->title, "B");
}

TEST(Resolve, ExtensionRules) {
    Install install;
    std::string text = testing::osu_text("Caps", 4, 1, 0);
    write_file(install.songs() / "1 A" / "MAP.OSU", text);  // capital extension is hashed
    std::string inside = install.add("2 B/folder.osu/x.osu", "InFolder");  // a folder named .osu is walked into
    write_file(install.songs() / "3 C" / "map.osu.txt", testing::osu_text("Txt", 4, 1, 1));
    BeatmapCache cache;
    EXPECT_EQ(resolve_beatmap_by_md5(install.paths(), cache, digest::md5_hex(text)).value()->title, "Caps");
    EXPECT_EQ(resolve_beatmap_by_md5(install.paths(), cache, inside).value()->title, "InFolder");
    auto txt = resolve_beatmap_by_md5(install.paths(), cache, digest::md5_hex(testing::osu_text("Txt", 4, 1, 1)));
    ASSERT_TRUE(txt);
    EXPECT_FALSE(txt->has_value());  // other extensions are not hashed
}

TEST(Resolve, NotInstalledIsNone) {
    Install install;
    install.add("1 A/a.osu", "A");
    BeatmapCache cache;
    auto r = resolve_beatmap_by_md5(install.paths(), cache, "ffffffffffffffffffffffffffffffff");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
    EXPECT_TRUE(cache.empty());
}

TEST(Resolve, LinkCycleUnderSongsEnds) {
    RAVO_SKIP_WITHOUT_SYMLINKS();
    Install install;
    fs::create_directories(install.songs() / "1 A");
    ASSERT_TRUE(test::make_symlink(install.songs(), install.songs() / "1 A" / "loop"));  // back to Songs
    ASSERT_TRUE(test::make_symlink(install.songs() / "1 A", install.songs() / "1 A" / "self"));
    // a link to a folder outside Songs is still followed
    write_file(install.outside() / "ext" / "e.osu", testing::osu_text("External", 4, 1, 0));
    ASSERT_TRUE(test::make_symlink(install.outside() / "ext", install.songs() / "2 linked"));
    BeatmapCache cache;
    auto none = resolve_beatmap_by_md5(install.paths(), cache, "ffffffffffffffffffffffffffffffff");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    auto ext = resolve_beatmap_by_md5(install.paths(), cache, digest::md5_hex(testing::osu_text("External", 4, 1, 0)));
    ASSERT_TRUE(ext && ext->has_value());
    EXPECT_EQ((*ext)->title, "External");
}

TEST(Resolve, CacheStage) {
    Install install;
    std::string md5 = install.add("1 A/a.osu", "A");
    BeatmapCache cache;
    ASSERT_TRUE(resolve_beatmap_by_md5(install.paths(), cache, md5).value());
    CachedBeatmapEntry stored = cache.at(md5);

    // unchanged: answered from the cache, entry untouched, file not parsed again
    cache.at(md5).title = "from cache";
    auto hit = resolve_beatmap_by_md5(install.paths(), cache, md5);
    EXPECT_EQ(hit.value()->title, "from cache");
    EXPECT_EQ(cache.at(md5).last_verified_at, stored.last_verified_at);

    // edited after caching: not used; no other match leaves the entry as it was
    write_file(install.songs() / "1 A/a.osu", testing::osu_text("edited", 4, 1, 0));
    auto edited = resolve_beatmap_by_md5(install.paths(), cache, md5);
    ASSERT_TRUE(edited);
    EXPECT_FALSE(edited->has_value());
    EXPECT_EQ(cache.at(md5).title, "from cache");

    // the original content found elsewhere replaces the stale entry
    std::string again = install.add("9 Z/moved.osu", "A");
    ASSERT_EQ(again, md5);
    auto moved = resolve_beatmap_by_md5(install.paths(), cache, md5);
    ASSERT_TRUE(moved && moved->has_value());
    EXPECT_EQ((*moved)->osu_path, install.songs() / "9 Z/moved.osu");
    EXPECT_EQ(cache.at(md5).title, "A");

    // deleted: as if never cached
    fs::remove(install.songs() / "9 Z/moved.osu");
    cache.at(md5).osu_path = (install.songs() / "9 Z/moved.osu").string();
    std::string back = install.add("5 E/back.osu", "A");
    EXPECT_EQ(resolve_beatmap_by_md5(install.paths(), cache, back).value()->osu_path, install.songs() / "5 E/back.osu");
}

TEST(Resolve, CachedFileThatCannotBeReadFailsTheReplay) {
    // Root reads files whatever their mode, so the failure is injected: the
    // open (step 0) and then the first read (step 1) of the cached file.
    Install install;
    std::string md5 = install.add("1 A/a.osu", "A");
    BeatmapCache cache;
    ASSERT_TRUE(resolve_beatmap_by_md5(install.paths(), cache, md5).value());
    for (int step : {0, 1}) {
        digest::testing::fail_file_read(step);
        auto r = resolve_beatmap_by_md5(install.paths(), cache, md5);
        digest::testing::fail_file_read(-1);
        ASSERT_FALSE(r) << step;
        EXPECT_EQ(r.error(), (AppError{ErrorKind::io, test::os_error_text(EIO, 1117)})) << step;  // ERROR_IO_DEVICE
    }
    // Readable again, the cached answer stands.
    EXPECT_TRUE(resolve_beatmap_by_md5(install.paths(), cache, md5).value());
}

TEST(Resolve, DatabaseStage) {
    Install install;
    // The database names a file the walk never hashes (not a .osu name), so
    // finding it proves the database answered.
    std::string text = testing::osu_text("FromDb", 4, 2, 2);
    write_file(install.songs() / "7 Db" / "map.osu.bak", text);
    const std::string md5 = digest::md5_hex(text);
    install.write_db({{.md5 = "x"}, {.md5 = upper(md5), .osu_file_name = "map.osu.bak", .folder_name = "7 Db"}});
    BeatmapCache cache;
    auto r = resolve_beatmap_by_md5(install.paths(), cache, md5);
    ASSERT_TRUE(r && r->has_value());
    EXPECT_EQ((*r)->title, "FromDb");
    EXPECT_EQ((*r)->osu_path, install.songs() / "7 Db" / "map.osu.bak");
    EXPECT_TRUE(lookup_cached_beatmap(cache, md5));
}

TEST(Resolve, DatabaseCandidatesThatAreNotUsed) {
    RAVO_SKIP_WITHOUT_SYMLINKS();  // the walk's answer comes through a link
    Install install;
    std::string text = testing::osu_text("Outside", 4, 2, 2);
    write_file(install.outside() / "escape" / "map.osu", text);
    ASSERT_TRUE(test::make_symlink(install.outside() / "escape", install.songs() / "junction"));
    const std::string md5 = digest::md5_hex(text);
    struct Case {
        const char* name;
        DbRecord record;
    };
    const Case cases[] = {
        {"folder climbs out with ..", {.md5 = md5, .osu_file_name = "map.osu", .folder_name = "../../escape"}},
        {"folder is a link to outside", {.md5 = md5, .osu_file_name = "map.osu", .folder_name = "junction"}},
        {"absolute folder name", {.md5 = md5, .osu_file_name = "map.osu", .folder_name = (install.outside() / "escape").string()}},
        {"folder that no longer exists", {.md5 = md5, .osu_file_name = "map.osu", .folder_name = "gone"}},
        {"names the Songs folder itself", {.md5 = md5, .osu_file_name = "", .folder_name = ""}},
    };
    for (const Case& c : cases) {
        install.write_db({c.record});
        BeatmapCache cache;
        // the walk still runs: it finds the file through the link under Songs
        auto r = resolve_beatmap_by_md5(install.paths(), cache, md5);
        ASSERT_TRUE(r && r->has_value()) << c.name;
        EXPECT_EQ((*r)->osu_path, install.songs() / "junction" / "map.osu") << c.name;
    }
    // through the link, a file that the walk does not hash (not a .osu name)
    // is not taken from the database either
    const std::string hidden_text = testing::osu_text("Hidden", 4, 2, 2);
    write_file(install.outside() / "escape" / "hidden.osu.bak", hidden_text);
    install.write_db({{.md5 = digest::md5_hex(hidden_text), .osu_file_name = "hidden.osu.bak", .folder_name = "junction"}});
    {
        BeatmapCache cache;
        auto hidden = resolve_beatmap_by_md5(install.paths(), cache, digest::md5_hex(hidden_text));
        ASSERT_TRUE(hidden) << hidden.error().display();
        EXPECT_FALSE(hidden->has_value()) << (*hidden)->osu_path;
    }
    // a database candidate whose content differs: the walk runs
    std::string real = install.add("3 Real/real.osu", "Real");
    write_file(install.songs() / "4 Stale" / "real.osu", std::string_view("changed"));
    install.write_db({{.md5 = real, .osu_file_name = "real.osu", .folder_name = "4 Stale"}});
    BeatmapCache cache;
    EXPECT_EQ(resolve_beatmap_by_md5(install.paths(), cache, real).value()->osu_path, install.songs() / "3 Real/real.osu");
}

}  // namespace
}  // namespace ravo::osu_stable
