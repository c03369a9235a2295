// The tosu pieces: archive extraction (and its refusal of names that
// escape the folder), the file search, tosu.env, and the verified install.
#include <gtest/gtest.h>

#include <zip.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "binary_manager/renderer_binary.h"
#include "binary_manager/tosu.h"
#include "support/json.h"
#include "support/runtime.h"
#include "fake_service.h"
#include "test_app.h"
#include "test_support/temp_dir.h"
#include "support/file_access.h"

namespace ravo::binary_manager {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A ZIP archive in memory with the entries in order (a name ending in "/"
// is a folder).
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
    // The archive is built on disk in a temporary folder and read back as bytes. The folder goes
    // away when the function returns.
    test::TempDir dir;
    const fs::path path = dir.path() / "a.zip";
    int error = 0;
    zip_t* archive = zip_open(files::narrow_name(path).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    // Any libzip failure aborts the test program outright, since there is no Result to report it
    // through.
    if (!archive) std::abort();
    std::vector<std::string> keep;
    // Reserving room for every entry means push_back never reallocates. Each data() pointer given
    // to zip_source_buffer therefore stays valid until zip_close reads the buffers.
    keep.reserve(entries.size());
    for (const auto& [name, content] : entries) {
        if (!name.empty() && name.back() == '/') {
            // Names ending in "/" become folder entries and add no content to `keep`.
            zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8);
            continue;
        }
        keep.push_back(content);
        zip_source_t* source = zip_source_buffer(archive, keep.back().data(), keep.back().size(), 0);
        // ZIP_FL_OVERWRITE lets a later entry with the same name replace an earlier one instead of
        // failing.
        if (zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) std::abort();
    }
    if (zip_close(archive) != 0) std::abort();
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Reads a whole file as bytes. A missing file gives an empty string.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(TosuArchive, UnsafeNamesStopTheExtraction) {
    struct Case {
        std::string name;
        bool safe;
    };
    // Each archive holds first.txt, then the case's name. Some names stay inside the folder after
    // normalising and are accepted, such as "a/../tosu.exe" and "./tosu.exe". Device names are
    // refused with any extension and in any folder, but longer names like CONSOLE.txt, com10 and
    // lptx are accepted. Path parts ending in a dot or a space are refused.
    const std::vector<Case> cases = {
        {"../tosu.exe", false}, {"/tosu.exe", false},   {"C:/x.exe", false},     {"a/../../x", false},
        {"\\\\server\\share\\x", false}, {"a\\..\\..\\x", false}, {"a/../tosu.exe", true}, {"./tosu.exe", true},
        // Names Windows keeps for devices, with any extension and in any folder.
        {"CON", false}, {"nul.txt", false}, {"bin/aux.exe", false}, {"COM1", false}, {"lpt9.log", false},
        {"prn .txt", false}, {"com\xC2\xB9", false}, {"CONSOLE.txt", true}, {"com10", true}, {"lptx", true},
        // Names Windows cannot store as given.
        {"dir./x", false}, {"x ", false}, {"a.b.c", true},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const fs::path dest = dir.path() / "staging";
        fs::create_directories(dest);
        // Extraction writes into `dest`, a subfolder of the temporary folder.
        auto done = extract_tosu_archive(make_zip({{"first.txt", "1"}, {c.name, "x"}}), dest);
        if (c.safe) {
            EXPECT_TRUE(done) << c.name << ": " << done.error().display();
        } else {
            ASSERT_FALSE(done) << c.name;
            EXPECT_EQ(done.error().display(), "binary error: unsafe path in tosu archive") << c.name;
            // dir.path() is the parent of dest, so these checks show an escaping name wrote
            // nothing one level up.
            EXPECT_FALSE(fs::exists(dir.path() / "x")) << c.name;
            EXPECT_FALSE(fs::exists(dir.path() / "tosu.exe")) << c.name;
        }
        // Checked for every case, unsafe names included: entries extracted before a refused one
        // are not removed.
        EXPECT_EQ(read(dest / "first.txt"), "1") << c.name << ": entries before stay";
    }
}

TEST(TosuArchive, LinksAndNulNamesStopTheExtraction) {
    // A NUL inside a stored name: patched into the bytes, where libzip
    // would otherwise show it as a space.
    std::string nul = make_zip({{"first.txt", "1"}, {"tosu.exeQevil", "x"}});
    // "tosu.exe" is 8 characters, so index 8 is the 'Q'. The loop patches every copy of the name
    // in the archive bytes, not only the first.
    for (std::size_t at; (at = nul.find("tosu.exeQevil")) != std::string::npos;) nul[at + 8] = '\0';
    // A symbolic link as a Unix zip tool stores it.
    test::TempDir zip_dir;
    const fs::path path = zip_dir.path() / "link.zip";
    int error = 0;
    zip_t* archive = zip_open(files::narrow_name(path).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_TRUE(archive);
    zip_file_add(archive, "first.txt", zip_source_buffer(archive, "1", 1, 0), 0);
    // The entry's content, the 11 bytes of "/etc/passwd", is what a link entry stores as its
    // target.
    const zip_int64_t link = zip_file_add(archive, "tosu.exe", zip_source_buffer(archive, "/etc/passwd", 11, 0), 0);
    // The Unix mode goes in the high 16 bits of the external attributes; 0120777 marks a symbolic
    // link.
    zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(link), 0, ZIP_OPSYS_UNIX, 0120777u << 16);
    ASSERT_EQ(zip_close(archive), 0);

    // Both archives must fail with the unsafe-path error, keep first.txt, and never produce
    // tosu.exe.
    for (const auto& [why, bytes] : {std::pair{"a NUL in a name", nul}, std::pair{"a link", read(path)}}) {
        test::TempDir dir;
        auto done = extract_tosu_archive(bytes, dir.path());
        ASSERT_FALSE(done) << why;
        EXPECT_EQ(done.error().display(), "binary error: unsafe path in tosu archive") << why;
        EXPECT_EQ(read(dir.path() / "first.txt"), "1") << why << ": entries before stay";
        EXPECT_FALSE(fs::exists(dir.path() / "tosu.exe")) << why;
    }
}

TEST(TosuArchive, FoldersFilesAndBadArchives) {
    test::TempDir dir;
    // Nested files are written with their parent folders created, whether or not the archive lists
    // the folder.
    ASSERT_TRUE(extract_tosu_archive(make_zip({{"bin/", ""}, {"bin/tosu.exe", "exe"}, {"deep/er/f", "f"}}),
                                     dir.path()));
    EXPECT_EQ(read(dir.path() / "bin" / "tosu.exe"), "exe");
    EXPECT_EQ(read(dir.path() / "deep" / "er" / "f"), "f");
    // Bytes that are not a ZIP archive fail with ErrorKind::zip, not the unsafe-path error.
    auto bad = extract_tosu_archive("not a zip", dir.path());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ErrorKind::zip);
}

TEST(TosuFiles, SearchIsExactAndDepthFirst) {
    test::TempDir dir;
    fs::create_directories(dir.path() / "x");
    fs::create_directories(dir.path() / "tosu.exe");  // a folder of that name is searched, never returned
    std::ofstream(dir.path() / "x" / "TOSU.EXE") << "";
    // Name matching is case-sensitive, so TOSU.EXE is not found. The folder named tosu.exe holds
    // nothing yet, so the search comes back empty.
    EXPECT_FALSE(find_file_recursive(dir.path(), "tosu.exe"));
    std::ofstream(dir.path() / "tosu.exe" / "tosu.exe") << "";
    EXPECT_EQ(find_file_recursive(dir.path(), "tosu.exe"), dir.path() / "tosu.exe" / "tosu.exe");
    // A missing root folder gives an empty result, not an error.
    EXPECT_FALSE(find_file_recursive(dir.path() / "missing", "tosu.exe"));
}

TEST(TosuFiles, EnvTable) {
    struct Case {
        const char* why;
        std::optional<std::string> before;
        std::string after;
    };
    // write_tosu_env creates the folder when missing and writes LF endings with a final newline.
    // It rewrites each line that is exactly ENABLE_AUTOUPDATE= after leading blanks. It appends
    // the line when none matched. Lowercase names and spaced '=' count as other lines. Content
    // that is not UTF-8 is treated as empty.
    const std::vector<Case> cases = {
        {"missing file", std::nullopt, "ENABLE_AUTOUPDATE=false\n"},
        {"already right", "ENABLE_AUTOUPDATE=false\n", "ENABLE_AUTOUPDATE=false\n"},
        {"CR LF lines", "A=1\r\nB=2\r\n", "A=1\nB=2\nENABLE_AUTOUPDATE=false\n"},
        {"leading blanks", "  ENABLE_AUTOUPDATE=true\n", "ENABLE_AUTOUPDATE=false\n"},
        {"every such line", "ENABLE_AUTOUPDATE=1\nX\nENABLE_AUTOUPDATE=2", "ENABLE_AUTOUPDATE=false\nX\nENABLE_AUTOUPDATE=false\n"},
        {"other spellings are kept", "enable_autoupdate=true\nENABLE_AUTOUPDATE = true\n",
         "enable_autoupdate=true\nENABLE_AUTOUPDATE = true\nENABLE_AUTOUPDATE=false\n"},
        {"not UTF-8 counts as empty", std::string("\xff\xfe"), "ENABLE_AUTOUPDATE=false\n"},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const fs::path folder = dir.path() / "bin";
        if (c.before) {
            fs::create_directories(folder);
            std::ofstream(folder / "tosu.env", std::ios::binary) << *c.before;
        }
        ASSERT_TRUE(write_tosu_env(folder)) << c.why;
        EXPECT_EQ(read(folder / "tosu.env"), c.after) << c.why;
    }
}

TEST(TosuRelease, FindsTheFirstExactAsset) {
    // The first asset differs only in case and is skipped; a null digest still parses.
    auto release = ravo::json::parse<GithubRelease>(
        R"({"tag_name":"v4.19.2","assets":[{"name":"TOSU-windows-v4.19.2.zip","browser_download_url":"a"},
            {"name":"tosu-windows-v4.19.2.zip","browser_download_url":"b","digest":null},
            {"name":"tosu-windows-v4.19.2.zip","browser_download_url":"c"}]})");
    ASSERT_TRUE(release) << release.error().message;
    auto asset = find_tosu_asset(*release);
    ASSERT_TRUE(asset);
    // Two assets carry the exact name. "b" comes first, so the first exact match wins.
    EXPECT_EQ(asset->browser_download_url, "b");
}

// Base64 encoder for the fake service's "base64" field, which carries the binary archive. Each 3
// bytes become 4 characters. A leftover 1 byte adds 2 characters and "==", and a leftover 2 bytes
// add 3 characters and "=". A 4-byte input gives 8 characters ending in "==".
std::string base64(std::string_view bytes) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], table[v & 63]};
    }
    if (i + 1 == bytes.size()) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += {table[v >> 18], table[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], '='};
    }
    return out;
}

class EnsureTosu : public ::testing::Test {
protected:
    void SetUp() override {
        source.api_origin = service.api_url();  // the release path lands below it
        // The pinned digests default to the real archive and executable, so a test that changes
        // nothing installs.
        source.zip_sha256 = sha256_hex(zip);
        source.exe_sha256 = sha256_hex(exe);
        service.route("GET", "/zip", json::array({{{"status", 200}, {"base64", base64(zip)}}}));
    }
    // Routes the release-by-tag endpoint to one asset with the expected name, downloaded from the
    // service's /zip route. "digest" is set only when one is given.
    void release(std::optional<std::string> digest) {
        json asset = {{"name", "tosu-windows-v4.19.2.zip"}, {"browser_download_url", service.origin() + "/api/v1/zip"}};
        if (digest) asset["digest"] = *digest;
        service.route("GET", "/repos/tosuapp/tosu/releases/tags/v4.19.2",
                      json::array({{{"status", 200}, {"json", {{"assets", {asset}}}}}}));
    }
    Result<fs::path> ensure() { return app.run(ensure_tosu(app.app(), source)); }

    test::FakeService service;
    test::TestApp app;
    std::string exe = "MZ approved tosu";
    // The executable sits in a tosu/ folder inside the archive, yet the install returns
    // bin_dir/tosu.exe.
    std::string zip = make_zip({{"tosu/", ""}, {"tosu/tosu.exe", exe}});
    TosuSource source;
};

TEST_F(EnsureTosu, InstallsVerifiedAndPinsAutoUpdateOff) {
    // The release publishes the archive's digest with a "sha256:" prefix, which the refusal cases
    // show is required.
    release("sha256:" + source.zip_sha256);
    auto path = ensure();
    ASSERT_TRUE(path) << path.error().display();
    EXPECT_EQ(*path, app.paths().bin_dir / "tosu.exe");
    EXPECT_EQ(read(*path), exe);
    EXPECT_EQ(read(app.paths().bin_dir / "tosu.env"), "ENABLE_AUTOUPDATE=false\n");
    // The staging folder used for extraction is removed after a successful install.
    EXPECT_FALSE(fs::exists(app.paths().bin_dir / ".tosu-staging"));
    service.clear_requests();
    ASSERT_TRUE(ensure());
    // The second call verifies the installed copy against the pin and touches nothing on the
    // service.
    EXPECT_TRUE(service.requests().empty()) << "an approved copy needs no network";
}

TEST_F(EnsureTosu, UpperCasePinsAndOverlappingInstalls) {
    release("sha256:" + source.zip_sha256);
    for (std::string* pin : {&source.zip_sha256, &source.exe_sha256}) {
        // Both pins are upper-cased; the install still succeeds, so pins are compared ignoring
        // case.
        for (char& c : *pin) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    auto runtime = std::make_shared<Runtime>(2);
    std::vector<std::future<Result<fs::path>>> calls;
    for (int i = 0; i < 3; ++i) {
        calls.push_back(boost::asio::co_spawn(runtime->context(), ensure_tosu(app.app(), source),
                                              boost::asio::use_future));
    }
    for (auto& call : calls) {
        ASSERT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        auto path = call.get();
        ASSERT_TRUE(path) << path.error().display();
        EXPECT_EQ(read(*path), exe);
    }
    // Three overlapping calls with upper-case pins still fetch the archive once.
    EXPECT_EQ(service.requests_to("GET", "/zip").size(), 1u) << "one installs, the others find its copy";
    EXPECT_FALSE(fs::exists(app.paths().bin_dir / ".tosu-staging"));
}

TEST_F(EnsureTosu, RefusesUnverifiedDownloads) {
    struct Case {
        const char* why;
        std::function<void()> setup;
        std::string expected;
    };
    // The cases run in order on one fixture and each setup changes `source` for the cases after
    // it. The executable case first restores the archive pin, and the last two cases keep the
    // "other exe" pin. A missing digest, or one without "sha256:", is refused before the pins are
    // checked. An empty or non-hexadecimal archive pin counts as unconfigured.
    const std::vector<Case> cases = {
        {"no published digest", [&] { release(std::nullopt); }, "binary error: tosu release digest mismatch"},
        {"digest without prefix", [&] { release(source.zip_sha256); }, "binary error: tosu release digest mismatch"},
        {"archive differs from the pin",
         [&] {
             release("sha256:" + source.zip_sha256);
             source.zip_sha256 = sha256_hex("other");
             // The release now publishes the changed pin, so the release digest matches. The
             // refusal comes from the downloaded archive differing from the pin.
             release("sha256:" + source.zip_sha256);
         },
         "binary error: tosu zip checksum mismatch"},
        {"executable differs from the pin",
         [&] {
             source.zip_sha256 = sha256_hex(zip);
             source.exe_sha256 = sha256_hex("other exe");
             release("sha256:" + source.zip_sha256);
         },
         "binary error: tosu executable checksum mismatch"},
        {"no pins in this build",
         [&] {
             source.zip_sha256.clear();
         },
         "binary error: approved tosu digests are not configured in this build"},
        {"a pin that is not hexadecimal",
         [&] {
             source.zip_sha256 = std::string(64, 'g');
         },
         "binary error: approved tosu digests are not configured in this build"},
    };
    for (const auto& c : cases) {
        c.setup();
        auto path = ensure();
        ASSERT_FALSE(path) << c.why;
        EXPECT_EQ(path.error().display(), c.expected) << c.why;
        // No refusal may leave an executable in bin_dir.
        EXPECT_FALSE(fs::exists(app.paths().bin_dir / "tosu.exe")) << c.why;
    }
}

}  // namespace
}  // namespace ravo::binary_manager
