/*
 * Tests build_local_mapset_archive, which zips the folder holding a beatmap's .osu into a new .osz
 * under the data folder's auto-render-local-mapsets, plus the helpers it uses to name entries and
 * sanitize upload names. Each archive is read back with libzip and checked for sorted names,
 * deflate, the DOS epoch time and content equal to the files on disk. Other tests cover skipped
 * links and special files, refusals and limits, and injected read failures. Every failure must
 * leave the working folder empty, which files_in(work()) checks.
 */
#include "osu_stable/mapset_archive.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <regex>
#include <set>

#include <zip.h>

#include <gtest/gtest.h>

#include "osu_fixtures.h"
#include "osu_stable/mapset_archive_testing.h"
#include "support/file_access.h"
#include "test_support/links.h"
#include "test_support/not_unicode.h"
#include "test_support/os_errors.h"
#include "test_support/platform_skips.h"

namespace ravo::osu_stable {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// The beatmap key. Archive names begin with it, as the regex below checks, and
// sanitize_upload_name must give it back unchanged.
const std::string md5 = "0123456789abcdef0123456789abcdef";

// One archive entry as libzip reports it; read_archive always leaves dos_time at 0.
struct Entry {
    std::string name;
    std::string content;
    zip_uint16_t method = 0;
    time_t mtime = 0;
    zip_uint32_t dos_time = 0;
    bool operator==(const Entry&) const = default;
};

// Reads every entry back with libzip.
std::vector<Entry> read_archive(const fs::path& path) {
    int err = 0;
    // ZIP_CHECKCONS makes libzip run stricter consistency checks when it opens the archive, so a
    // malformed archive fails here and err holds libzip's error code.
    zip_t* za = zip_open(files::narrow_name(path).c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    EXPECT_NE(za, nullptr) << "zip_open error " << err;
    // An unreadable archive gives no entries, so the caller's expectations fail instead of
    // dereferencing a null handle.
    if (za == nullptr) return {};
    std::vector<Entry> out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
        // The content is sized to st.size so zip_fread can fill it in place; mtime is the local
        // time libzip derives from the stored DOS date.
        Entry e{st.name, std::string(st.size, '\0'), st.comp_method, st.mtime, 0};
        zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
        EXPECT_EQ(zip_fread(f, e.content.data(), st.size), static_cast<zip_int64_t>(st.size));
        zip_fclose(f);
        out.push_back(std::move(e));
    }
    // Starts at -1 so the expectation below fails if the length is never written; the builder must
    // write no archive comment.
    int comment_length = -1;
    zip_get_archive_comment(za, &comment_length, 0);
    EXPECT_EQ(comment_length, 0);
    // zip_discard closes without writing anything, so reading back never changes the archive under
    // test.
    zip_discard(za);
    return out;
}

std::vector<std::string> names(const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const Entry& e : entries) out.push_back(e.name);
    return out;
}

// The 1980-01-01 00:00:00 DOS date in the local time libzip converts it to.
time_t dos_epoch() {
    // tm_year counts from 1900, so 80 is 1980; the zeroed tm_mon is January; tm_isdst -1 lets
    // mktime decide daylight saving, as a local conversion must.
    std::tm tm{};
    tm.tm_year = 80;
    tm.tm_mday = 1;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

std::size_t files_in(const fs::path& dir) {
    std::size_t n = 0;
    std::error_code ec;
    // The error_code overloads make a folder that was never created count as 0 files instead of
    // throwing.
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
    return n;
}

// Each test gets a fresh temporary tree: the mapset folder under Songs and a separate data folder
// that the builder writes into.
class MapsetArchive : public ::testing::Test {
protected:
    fs::path mapset() const { return tmp_ / "Songs" / "1 Artist - Title"; }
    fs::path data() const { return tmp_ / "data"; }
    fs::path work() const { return data() / "auto-render-local-mapsets"; }
    // Only md5 and osu_path are set; the folder that gets archived is the parent of osu_path.
    ResolvedBeatmap beatmap(const fs::path& osu) const { return ResolvedBeatmap{.md5 = md5, .osu_path = osu}; }
    TempDir tmp_;
};

TEST_F(MapsetArchive, ArchivesTheFolderSortedDeflatedAndDated) {
    write_file(mapset() / "map.osu", testing::osu_text("T", 4, 10, 2));
    write_file(mapset() / "audio.mp3", std::string(100000, 'a'));
    write_file(mapset() / "sb" / "bg.jpg", std::string("\x01\x02\x03", 3));
    write_file(mapset() / "sb" / "deeper" / "z.png", std::string_view("z"));
    write_file(mapset() / "Upper.txt", std::string_view("u"));
    // An empty folder adds no entry: the expected names below have no "empty/".
    fs::create_directories(mapset() / "empty");
    auto r = build_local_mapset_archive(data(), beatmap(mapset() / "map.osu"));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->parent_path(), work());
    // The name is the md5, a dash, a version-4 UUID (a 4 leads the third group, 8, 9, a or b leads
    // the fourth) and ".osz", so repeated builds get distinct names.
    EXPECT_TRUE(std::regex_match(r->filename().string(),
                                 std::regex(md5 + "-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.osz")))
        << *r;
    auto entries = read_archive(*r);
    // Names are sorted by byte value, so "Upper.txt" comes first because 'U' sorts before any
    // lower-case letter; nested files use "/" and only files appear.
    EXPECT_EQ(names(entries), (std::vector<std::string>{"Upper.txt", "audio.mp3", "map.osu", "sb/bg.jpg", "sb/deeper/z.png"}));
    for (const Entry& e : entries) {
        EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;  // even for a 1-byte file
        EXPECT_EQ(e.mtime, dos_epoch()) << e.name;
        EXPECT_EQ(e.content, test::read_file(mapset() / e.name)) << e.name;
    }
    // No temporary file may remain beside the finished archive.
    EXPECT_EQ(files_in(work()), 1u);  // nothing else written
}

// unzip(1) reads each entry's local header, checks it against the central
// directory and tests every CRC: an independent reader of what we write.
TEST_F(MapsetArchive, StandardReaderAcceptsTheArchive) {
    RAVO_SKIP_WITHOUT_NATIVE_TOOL("unzip");
    write_file(mapset() / "map.osu", testing::osu_text("T", 4, 10, 2));
    write_file(mapset() / "empty.wav", std::string_view(""));
    write_file(mapset() / "ごはん" / "bg.jpg", std::string(70000, 'j'));
    std::string noise(600000, '\0');
    // Bytes that vary with position, unlike the single-letter runs elsewhere, so the data goes
    // through many different deflate inputs.
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
    write_file(mapset() / "audio.mp3", noise);  // several reads and output chunks
    auto r = build_local_mapset_archive(data(), beatmap(mapset() / "map.osu"));
    ASSERT_TRUE(r) << r.error().display();
#ifndef _WIN32
    // Buffered stdio output is flushed first so the forked child cannot write it a second time.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        // The child discards unzip's listing; -t tests every entry and -q keeps it quiet. If exec
        // fails the child exits with 127, which the parent sees as a refusal.
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::execlp("unzip", "unzip", "-tq", r->c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "unzip -t refused the archive";
#endif
    auto entries = read_archive(*r);
    EXPECT_EQ(names(entries),
              (std::vector<std::string>{"audio.mp3", "empty.wav", "map.osu", "ごはん/bg.jpg"}));
    for (const Entry& e : entries) EXPECT_EQ(e.content, test::read_file(mapset() / e.name)) << e.name;
}

TEST_F(MapsetArchive, TwoBuildsGiveTwoArchives) {
    write_file(mapset() / "map.osu", std::string_view("x"));
    auto a = build_local_mapset_archive(data(), beatmap(mapset() / "map.osu"));
    auto b = build_local_mapset_archive(data(), beatmap(mapset() / "map.osu"));
    ASSERT_TRUE(a && b);
    // Each build writes its own archive and neither replaces the other, so two files remain.
    EXPECT_NE(*a, *b);
    EXPECT_EQ(files_in(work()), 2u);
}

TEST_F(MapsetArchive, LinksAndEscapesContributeNothing) {
    RAVO_SKIP_WITHOUT_SYMLINKS();
    write_file(mapset() / "map.osu", std::string_view("x"));
    write_file(tmp_ / "outside" / "secret.txt", std::string_view("s"));
    write_file(mapset() / "inside.txt", std::string_view("i"));
    write_file(tmp_ / "outside" / "inner" / "secret2.txt", std::string_view("s2"));
    ASSERT_TRUE(test::make_symlink(tmp_ / "outside", mapset() / "dir-link-out"));
    ASSERT_TRUE(test::make_symlink(tmp_ / "outside" / "secret.txt", mapset() / "file-link-out"));
    // Even a link to a file inside the folder is left out, and the link back to the folder itself
    // must not make the walk loop.
    ASSERT_TRUE(test::make_symlink(mapset() / "inside.txt", mapset() / "file-link-in"));
    ASSERT_TRUE(test::make_symlink(mapset(), mapset() / "dir-link-self"));
    ASSERT_TRUE(test::make_symlink(tmp_ / "outside" / "inner", mapset() / "inner"));
#ifndef _WIN32
    ASSERT_EQ(::mkfifo((mapset() / "pipe").c_str(), 0600), 0);  // would block a reader for good
#endif
    auto r = build_local_mapset_archive(data(), beatmap(mapset() / "map.osu"));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(names(read_archive(*r)), (std::vector<std::string>{"inside.txt", "map.osu"}));
}

TEST_F(MapsetArchive, FolderReachedThroughALinkIsArchivedFromItsRealPlace) {
    RAVO_SKIP_WITHOUT_SYMLINKS();
    write_file(mapset() / "map.osu", std::string_view("x"));
    write_file(mapset() / "sub" / "a.wav", std::string_view("a"));
    ASSERT_TRUE(test::make_symlink(mapset(), tmp_ / "via-link"));
    // The .osu is given through a link to the folder; the entries are still named relative to the
    // folder itself.
    auto r = build_local_mapset_archive(data(), beatmap(tmp_ / "via-link" / "map.osu"));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(names(read_archive(*r)), (std::vector<std::string>{"map.osu", "sub/a.wav"}));
}

// osu!.db and the beatmap cache may hold the name in another letter case
// than the folder; Windows opens both alike, and so must the archive.
TEST_F(MapsetArchive, OsuPathInAnotherLetterCase) {
#ifndef _WIN32
    GTEST_SKIP() << "names differing in case are different files here";
#endif
    write_file(mapset() / "map.osu", std::string_view("x"));
    write_file(mapset() / "Sub" / "a.wav", std::string_view("a"));
    // The second path changes the case of the Songs and mapset folder names as well, not only the
    // file name.
    for (const fs::path& osu : {mapset() / "MAP.OSU", tmp_ / "songs" / "1 ARTIST - TITLE" / "Map.Osu"}) {
        auto r = build_local_mapset_archive(data(), beatmap(osu));
        ASSERT_TRUE(r) << osu << ": " << r.error().display();
        // entries keep the names as stored
        EXPECT_EQ(names(read_archive(*r)), (std::vector<std::string>{"Sub/a.wav", "map.osu"})) << osu;
    }
}

TEST_F(MapsetArchive, RefusalsLeaveNoArchive) {
    write_file(mapset() / "map.osu", std::string_view("x"));
    write_file(tmp_ / "elsewhere" / "other.osu", std::string_view("y"));
    struct Case {
        const char* name;
        fs::path osu;
        AppError want;
    };
    const std::string missing = io_error_text(ENOENT);
    std::vector<Case> cases = {
        {"no parent folder", "map.osu", {ErrorKind::process, "resolved beatmap path has no parent mapset directory"}},
        {"parent does not exist", tmp_ / "missing" / "map.osu", {ErrorKind::io, missing}},
        {"osu file missing from the folder", mapset() / "gone.osu", {ErrorKind::io, missing}},
    };
    // The linked-.osu case runs only where the platform lets the test make links.
    if (test::can_make_symlinks()) {
        // the .osu is a link to a file elsewhere: its real file is not collected
        ASSERT_TRUE(test::make_symlink(tmp_ / "elsewhere" / "other.osu", mapset() / "linked.osu"));
        cases.push_back({"osu file resolves elsewhere", mapset() / "linked.osu",
                         {ErrorKind::process, "local mapset folder does not contain the replay beatmap file"}});
    }
    for (const Case& c : cases) {
        auto r = build_local_mapset_archive(data(), beatmap(c.osu));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.want) << c.name;
        // Each refusal, even one raised before any write, must leave the working folder empty.
        EXPECT_EQ(files_in(work()), 0u) << c.name;
    }
    // The data folder is a plain file here, so the working folder beneath it cannot be created and
    // the build fails with an io error.
    write_file(tmp_ / "blocker", std::string_view("x"));  // the working folder cannot be created
    auto blocked = build_local_mapset_archive(tmp_ / "blocker", beatmap(mapset() / "map.osu"));
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind, ErrorKind::io);
}

TEST_F(MapsetArchive, FileCountLimit) {
    write_file(mapset() / "map.osu", std::string_view("x"));
    // map.osu plus f1 to f4095 makes exactly 4096 files, the default limit, and that is accepted.
    for (int i = 1; i < 4096; ++i) write_file(mapset() / ("f" + std::to_string(i)), std::string_view(""));
    auto at_limit = build_local_mapset_archive(data(), beatmap(mapset() / "map.osu"));
    ASSERT_TRUE(at_limit) << at_limit.error().display();
    EXPECT_EQ(read_archive(*at_limit).size(), 4096u);
    // The accepted archive is removed so the refused build below can be checked against an empty
    // working folder.
    fs::remove(*at_limit);
    // A 4097th file in a subfolder is refused, so nested files count toward the same total.
    write_file(mapset() / "sub" / "f4097", std::string_view(""));
    auto over = build_local_mapset_archive(data(), beatmap(mapset() / "map.osu"));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), (AppError{ErrorKind::process, "local mapset has more than 4096 files"}));
    EXPECT_EQ(files_in(work()), 0u);
}

TEST_F(MapsetArchive, ContentLimitAtTheRealSize) {
    write_file(mapset() / "map.osu", std::string_view("x"));
    write_file(mapset() / "video.avi", std::string_view(""));
    // sparse: 512 MiB in size, no disk space; the sum is checked before any read
    fs::resize_file(mapset() / "video.avi", 536870912 - 1);
    // 536870911 bytes plus the 1-byte map.osu sum to exactly 536870912 (512 × 1024 × 1024), which
    // is accepted. One more byte below makes 536870913 and is refused, so the limit applies to the
    // folder's total.
    auto at_limit = build_local_mapset_archive(data(), beatmap(mapset() / "map.osu"));
    ASSERT_TRUE(at_limit) << at_limit.error().display();
    fs::remove(*at_limit);
    fs::resize_file(mapset() / "video.avi", 536870912);
    auto over = build_local_mapset_archive(data(), beatmap(mapset() / "map.osu"));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), (AppError{ErrorKind::process, "local mapset exceeds 512 MiB upload safety limit"}));
    EXPECT_EQ(files_in(work()), 0u);
}

TEST_F(MapsetArchive, SmallLimitsOnBothSides) {
    write_file(mapset() / "map.osu", std::string(1000, 'm'));
    write_file(mapset() / "b.bin", std::string(48, 'b'));
    struct Case {
        const char* name;
        MapsetLimits limits;
        std::optional<std::string> error;
    };
    // The two files hold 1000 + 48 = 1048 bytes, so 1048 passes and 1047 fails. The message gives
    // the limit in whole MiB, so 1047 bytes reads as 0. An archive limit of 100 bytes is below zip
    // headers alone. Fields left out keep MapsetLimits' own default member values.
    const Case cases[] = {
        {"content at the limit", {.max_content_bytes = 1048}, std::nullopt},
        {"content one over", {.max_content_bytes = 1047}, "local mapset exceeds 0 MiB upload safety limit"},
        {"files at the limit", {.max_files = 2}, std::nullopt},
        {"files one over", {.max_files = 1}, "local mapset has more than 1 files"},
        {"archive over its limit", {.max_archive_bytes = 100}, "local mapset archive exceeds 0 MiB upload safety limit"},
    };
    for (const Case& c : cases) {
        auto r = build_local_mapset_archive(data(), beatmap(mapset() / "map.osu"), c.limits);
        if (!c.error) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().display();
            fs::remove(*r);
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), (AppError{ErrorKind::process, *c.error})) << c.name;
        }
        // Accepted archives are removed above, so every case must end with an empty working
        // folder.
        EXPECT_EQ(files_in(work()), 0u) << c.name;
    }
}

// A read that fails anywhere while the archive is written leaves nothing
// behind: not the archive, not a temporary file.
TEST_F(MapsetArchive, FailedReadLeavesNothingBehind) {
    write_file(mapset() / "map.osu", std::string(300000, 'm'));
    write_file(mapset() / "a.mp3", std::string(300000, 'a'));
    // step rises from 0 until a build succeeds, which shows the injected failure has moved past
    // the builder's last read. ASSERT_LT stops a loop that never succeeds.
    for (int step = 0;; ++step) {
        testing::fail_mapset_read(step);
        auto r = build_local_mapset_archive(data(), beatmap(mapset() / "map.osu"));
        // Injection is turned off before any assertion can end the test, so later builds are not
        // affected.
        testing::fail_mapset_read(-1);
        if (r) {
            EXPECT_EQ(read_archive(*r).size(), 2u);
            break;
        }
        EXPECT_EQ(r.error(), (AppError{ErrorKind::io, test::os_error_text(EIO, 1117)})) << step;  // ERROR_IO_DEVICE
        EXPECT_EQ(files_in(work()), 0u) << step;
        ASSERT_LT(step, 100);
    }
}

TEST(MapsetEntryName, Table) {
    struct Case {
        const char* file;
        std::optional<std::string> want;
        std::string error;
    };
    // mapset_entry_name gives the file's path relative to "/r" with "/" separators. The root must
    // match whole components, so "/rr" is outside it. The root itself has no name, and "." or ".."
    // segments are refused.
    const Case cases[] = {
        {"/r/map.osu", "map.osu", ""},
        {"/r/sb/deeper/x.png", "sb/deeper/x.png", ""},
        {"/r/ lead and trail ", " lead and trail ", ""},  // kept as it is, not trimmed
        {"/x/map.osu", std::nullopt, "local mapset file escaped the selected mapset directory"},
        {"/rr/map.osu", std::nullopt, "local mapset file escaped the selected mapset directory"},
        {"/r", std::nullopt, "local mapset file has an empty relative path"},
#ifdef _WIN32
        {"/r/a\\b", "a/b", ""},  // a separator on Windows
#else
        {"/r/a\\b", std::nullopt, "local mapset contains an invalid file name"},
#endif
        {"/r/ \t/x", std::nullopt, "local mapset contains an invalid file name"},
        {"/r/./a", std::nullopt, "local mapset contains an invalid relative path"},
        {"/r/../a", std::nullopt, "local mapset contains an invalid relative path"},
    };
    for (const Case& c : cases) {
        auto r = mapset_entry_name("/r", c.file);
        if (c.want) {
            ASSERT_TRUE(r) << c.file << ": " << r.error().message;
            EXPECT_EQ(*r, *c.want);
        } else {
            ASSERT_FALSE(r) << c.file;
            EXPECT_EQ(r.error(), (AppError{ErrorKind::process, c.error})) << c.file;
        }
    }
    // A file name that is not valid Unicode is converted lossily: the bytes EF BF BD are U+FFFD,
    // the replacement character, in UTF-8.
    EXPECT_EQ(mapset_entry_name("/r", test::not_unicode_path("/r/a", "")).value(), "a\xEF\xBF\xBD");  // lossy name text
}

TEST(SanitizeUploadName, Table) {
    struct Case {
        std::string in;
        std::string want;
    };
    // Characters such as '(' or '/' become "_" and leading or trailing spaces, '-', '.' and '_'
    // are trimmed. An empty result becomes "mapset", and output is cut to 96 before trimming.
    // Worked case: 95 'z' and "日本" give 95 'z' and "__", which is cut to 95 'z' and "_", and the
    // "_" is then trimmed.
    const Case cases[] = {
        {"Artist - Title (Remix) v1.2_final", "Artist - Title _Remix_ v1.2_final"},
        {"abc", "abc"},
        {"ごはんはおかず", "mapset"},                 // each character one "_", then trimmed away
        {"....", "mapset"},
        {"", "mapset"},
        {" -._a_.- ", "a"},
        {"a/b\\c:d", "a_b_c_d"},
        {"x\xff" "y", "x_y"},                         // an invalid byte is one character
        {"a日本b", "a__b"},                            // a multi-byte character is one "_"
        {std::string(200, 'z'), std::string(96, 'z')},
        {std::string(95, 'z') + "日本", std::string(95, 'z')},  // the 96th output "_" is trimmed
        {std::string(96, 'z') + "!!!", std::string(96, 'z')},
    };
    for (const Case& c : cases) EXPECT_EQ(sanitize_upload_name(c.in), c.want) << c.in;
    // Hex digits are all kept, so an md5 passes through unchanged.
    EXPECT_EQ(sanitize_upload_name(md5), md5);
}

}  // namespace
}  // namespace ravo::osu_stable
