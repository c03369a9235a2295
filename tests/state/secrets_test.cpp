/*
 * Tests that each secret kind is stored in its own file under the secrets folder, as lower-case
 * hex of a blob from the platform secret protector, and read back through it. The fixture computes
 * per-user paths in a scratch folder but creates nothing up front. store_secret makes the folder
 * and key on demand and deletes the file for a blank value. load_secret tells apart an absent
 * secret, a decoding error, an unprotect failure and bytes that are not UTF-8. The failure tests
 * make individual write steps fail through a test hook, showing that a failed store leaves the
 * previous file exactly as it was.
 */
#include "state/secrets.h"

#include <algorithm>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/scratch.h"
#include "platform/secret_protector.h"
#include "support/files_testing.h"
#include "support/text.h"
#include "test_support/file_contents.h"
#include "test_support/platform_skips.h"

namespace ravo::state {
namespace {

namespace fs = std::filesystem;
#ifdef _WIN32
// Windows keeps ACLs, not mode bits; the folders' ACL is the user profile's.
#define EXPECT_MODE(path, mode) static_cast<void>(0)
#else
// Compares the numeric mode, for example 0600 for a secret file and 0700 for its folder.
#define EXPECT_MODE(path, mode) EXPECT_EQ(test::mode_of(path), mode)
#endif
using test::ScratchDir;

using Loaded = Result<std::optional<std::string>>;

// Builds the config-kind error the loader returns, so expected results compare whole with
// EXPECT_EQ.
AppError config_error(std::string message) { return AppError{ErrorKind::config, std::move(message)}; }
// Both helpers give successful results: one holding a value, the other holding no value, which is
// distinct from any error.
Loaded secret(std::string_view text) { return std::optional<std::string>(text); }
Loaded no_secret() { return std::optional<std::string>(); }

// Binary and truncating, so the file holds exactly these bytes with no line-ending translation;
// used to plant hand-made file contents.
void write_file(const fs::path& path, std::string_view contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

// Sorted so two listings compare equal whatever order the directory yields; used to prove that no
// extra key or temporary file appeared.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Per-user folders of a scratch "user"; nothing is created up front.
class Secrets : public ::testing::Test {
protected:
    ScratchDir scratch_;
    // Only the paths are computed; whether store or load creates the folders is what some tests
    // check.
    AppPaths paths_ = app_paths_below(scratch_ / "roaming", scratch_ / "local");
    // The file name is the kind's stem plus ".dpapi", the name store_secret writes.
    fs::path file(SecretKind kind = SecretKind::api_token) const {
        return paths_.secrets_dir / (std::string(secret_name(kind)) + ".dpapi");
    }
    // The file's text for `value` as this user stores it.
    std::string stored_hex(std::string_view value) {
        // Goes through store_secret so the hex comes from this fixture's own key; callers alter it
        // to build near-valid files.
        EXPECT_TRUE(store_secret(paths_, SecretKind::api_token, value));
        return test::read_file(file());
    }
};

TEST_F(Secrets, NamesAreTheFileStems) {
    EXPECT_EQ(secret_name(SecretKind::api_token), "api_token");
    EXPECT_EQ(secret_name(SecretKind::refresh_token), "refresh_token");
    EXPECT_EQ(secret_name(SecretKind::worker_token), "worker_token");
    EXPECT_EQ(secret_name(SecretKind::discord_webhook), "discord_webhook");
}

TEST_F(Secrets, StoreAndLoadRoundTrip) {
    const std::string_view values[] = {
        "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig",
        // Only blankness is decided on the trimmed text; the value keeps its spaces.
        "  spaced token \t",
        "https://discord.com/api/webhooks/1/t\xc3\xa9st \xe2\x9c\x93",
        "line\nbreak inside",
    };
    for (std::string_view value : values) {
        SCOPED_TRACE(value);
        ASSERT_TRUE(store_secret(paths_, SecretKind::api_token, value));
        // Every value is written to the same file, so each store overwrites the previous one.
        EXPECT_EQ(load_secret(paths_, SecretKind::api_token), secret(value));

        // Only lower-case hex, two digits a byte, no line break at the end.
        const std::string text = test::read_file(file());
        EXPECT_FALSE(text.empty());
        // An even length follows from two hex digits per byte.
        EXPECT_EQ(text.size() % 2, 0u);
        EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
    }
    // Checked once after the loop, on the file left by the last store.
    EXPECT_MODE(file(), 0600);
    EXPECT_MODE(paths_.secrets_dir, 0700);
}

TEST_F(Secrets, KindsAreKeptApart) {
    ASSERT_TRUE(store_secret(paths_, SecretKind::api_token, "access"));
    ASSERT_TRUE(store_secret(paths_, SecretKind::refresh_token, "refresh"));
    EXPECT_EQ(load_secret(paths_, SecretKind::api_token), secret("access"));
    EXPECT_EQ(load_secret(paths_, SecretKind::refresh_token), secret("refresh"));
    // A kind that was never stored reads as absent, not as an error.
    EXPECT_EQ(load_secret(paths_, SecretKind::worker_token), no_secret());
    EXPECT_TRUE(fs::exists(file(SecretKind::refresh_token)));
}

TEST_F(Secrets, BlankValuesRemoveTheSecret) {
    const std::string_view blanks[] = {"", "   ", "\t\r\n", "\xe3\x80\x80"};  // the last is U+3000
    for (std::string_view blank : blanks) {
        SCOPED_TRACE(testing::PrintToString(std::string(blank)));
        // A real file is restored each time, so every blank is tested against an existing file
        // that it must delete.
        ASSERT_TRUE(store_secret(paths_, SecretKind::worker_token, "token"));
        ASSERT_TRUE(fs::exists(file(SecretKind::worker_token)));
        ASSERT_TRUE(store_secret(paths_, SecretKind::worker_token, blank));
        EXPECT_FALSE(fs::exists(file(SecretKind::worker_token)));
        EXPECT_EQ(load_secret(paths_, SecretKind::worker_token), no_secret());
    }
}

TEST_F(Secrets, BlankValueWithoutAFileCreatesNothing) {
    ASSERT_TRUE(store_secret(paths_, SecretKind::discord_webhook, "  "));
    EXPECT_FALSE(fs::exists(file(SecretKind::discord_webhook)));
    // No key either: nothing was protected.
    EXPECT_EQ(names_in(paths_.secrets_dir), std::vector<std::string>{});
}

TEST_F(Secrets, MissingFolder) {
    // A missing folder means no secret, not an error.
    EXPECT_EQ(load_secret(paths_, SecretKind::api_token), no_secret());
    EXPECT_FALSE(fs::exists(paths_.secrets_dir));  // loading creates nothing
    ASSERT_TRUE(store_secret(paths_, SecretKind::api_token, "token"));
    EXPECT_MODE(paths_.secrets_dir, 0700);
    EXPECT_EQ(load_secret(paths_, SecretKind::api_token), secret("token"));
}

TEST_F(Secrets, NarrowsAWideExistingFolder) {
    // Skips where the platform has no POSIX mode bits to inspect.
    RAVO_SKIP_WITHOUT_POSIX_MODES();
    fs::create_directories(paths_.secrets_dir);
    // The folder already exists and is open to group and others. Storing must tighten it, not only
    // set the mode on a folder it creates.
    fs::permissions(paths_.secrets_dir, fs::perms(0755));
    ASSERT_TRUE(store_secret(paths_, SecretKind::api_token, "token"));
    EXPECT_MODE(paths_.secrets_dir, 0700);
}

TEST_F(Secrets, ReadsWhatTheFileHolds) {
    const std::string hex = stored_hex("token");
    std::string upper = hex;
    // An upper-case copy of the same hex, for the case-insensitive decoding case below.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });

    // A blob made under someone else's key, as a file copied from another account.
    ScratchDir other_user;
    const std::string payload = "token";
    // A protector rooted in a different scratch folder uses its own key, so the blob it makes
    // cannot be opened with this fixture's key.
    auto foreign = platform::make_secret_protector(other_user.path())->protect(std::as_bytes(std::span(payload)));
    ASSERT_TRUE(foreign);
    // Used only by the case compiled off Windows, hence the attribute.
    [[maybe_unused]] const std::string foreign_hex =
        text::hex_encode({reinterpret_cast<const char*>(foreign->data()), foreign->size()});

    using Want = Loaded;
    // Decoding errors carry the hex decoder's detail after a fixed prefix.
    const auto encoding = [](std::string detail) -> Want {
        return std::unexpected(config_error("invalid protected secret encoding: " + detail));
    };
    const Want absent = no_secret();
    const Want token = secret("token");
    const Want unprotect_failed = std::unexpected(config_error("DPAPI CryptUnprotectData failed"));

    struct Case {
        std::string_view name;
        std::string contents;
        Want want;
    };
    // Expected outcomes are absent, the stored token, config errors for bad hex or failed
    // unprotect, and an io error for text that is not UTF-8.
    const Case cases[] = {
        // Blank files count as no secret, not as a decoding error.
        {"empty file", "", absent},
        {"only a line break", "\n", absent},
        {"only white space", " \t\r\n", absent},
        {"only unicode white space", "\xe3\x80\x80\xc2\x85", absent},
        // Hand-edited or other writers' files: case and surrounding space don't matter.
        {"upper-case hex", upper, token},
        {"trailing line break", hex + "\n", token},
        {"surrounding spaces and CRLF", "  " + hex + " \r\n", token},
        // Length is refused before any digit is looked at.
        {"odd number of digits", "abc", encoding("Odd number of digits")},
        {"odd length with a bad digit", "zzz", encoding("Odd number of digits")},
        {"bad character at 0", "zz", encoding("Invalid character 'z' at position 0")},
        {"bad second digit of a pair", "0g", encoding("Invalid character 'g' at position 1")},
        // Positions count within the trimmed text.
        {"position after trimming", "  00x0  ", encoding("Invalid character 'x' at position 2")},
        {"space inside the hex", "ab  cd", encoding("Invalid character ' ' at position 2")},
        // Characters are shown as literals: non-ASCII as themselves, positions in bytes.
        {"non-ascii character", "ab\xc3\xa9", encoding("Invalid character '\xc3\xa9' at position 2")},
        {"byte position after a wide character", "\xc3\xa9zz", encoding("Invalid character '\xc3\xa9' at position 0")},
        {"quote is escaped", "'0", encoding("Invalid character '\\'' at position 0")},
        {"control character", "0\x01", encoding("Invalid character '\\u{1}' at position 1")},
        {"not utf-8", "\xff\xfe", std::unexpected(AppError{ErrorKind::io, "stream did not contain valid UTF-8"})},
        // Well-formed hex that isn't ours or is damaged must not decrypt.
        {"hex of bytes that are no blob", "00112233445566778899", unprotect_failed},
#ifndef _WIN32  // DPAPI's key is the user's, and the test runs as one user
        {"blob of another user's key", foreign_hex, unprotect_failed},
#endif
        {"blob with its last byte cut", hex.substr(0, hex.size() - 2), unprotect_failed},
    };
    // The file is rewritten before each load, so cases do not depend on each other. The cut blob
    // drops two hex digits, which is one byte, so it stays even in length, decodes cleanly and
    // fails only at unprotect.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(file(), c.contents);
        EXPECT_EQ(load_secret(paths_, SecretKind::api_token), c.want);
    }
}

TEST_F(Secrets, TextThatIsNotUtf8ComesBackWithReplacementCharacters) {
    ASSERT_TRUE(store_secret(paths_, SecretKind::api_token, "x"));  // makes the key
    const std::string bytes = "a\xff" "b";
    // Protects raw bytes with this user's key, so the file holds a well-formed blob whose plain
    // text is not UTF-8.
    auto blob = platform::make_secret_protector(paths_.secrets_dir)->protect(std::as_bytes(std::span(bytes)));
    ASSERT_TRUE(blob);
    write_file(file(), text::hex_encode({reinterpret_cast<const char*>(blob->data()), blob->size()}));
    // The invalid byte becomes the replacement character instead of causing an error, unlike a
    // file whose hex text itself is not UTF-8.
    EXPECT_EQ(load_secret(paths_, SecretKind::api_token), secret("a\xef\xbf\xbd" "b"));
}

TEST_F(Secrets, FailedWriteKeepsTheOldFile) {
    ASSERT_TRUE(store_secret(paths_, SecretKind::api_token, "old token"));
    const std::string old_text = test::read_file(file());
    const auto old_names = names_in(paths_.secrets_dir);

    int failures = 0;
    // Fails step 0, then 1, then 2, and so on, until a store gets through every step. Each failing
    // run must leave the old file and the folder listing unchanged.
    for (int step = 0;; ++step) {
        SCOPED_TRACE(step);
        files::testing::fail_step(step);
        auto stored = store_secret(paths_, SecretKind::api_token, "new token");
        // The hook is reset right after the store, before any assertion, so an early return cannot
        // leave later file operations failing.
        files::testing::fail_step(-1);
        if (stored) break;
        ++failures;
        EXPECT_EQ(stored.error().kind, ErrorKind::io);
        // The old secret is whole and still readable, and nothing is left over.
        EXPECT_EQ(test::read_file(file()), old_text);
        EXPECT_EQ(names_in(paths_.secrets_dir), old_names);
        EXPECT_EQ(load_secret(paths_, SecretKind::api_token), secret("old token"));
        // Stops the loop if the hook never lets a store succeed.
        ASSERT_LT(step, 50);
    }
    // At least three failing steps show that several distinct write steps were each made to fail
    // before the store went through.
    EXPECT_GT(failures, 2);
    EXPECT_EQ(load_secret(paths_, SecretKind::api_token), secret("new token"));
}

TEST_F(Secrets, FailedProtectKeepsTheOldFile) {
#ifdef _WIN32
    GTEST_SKIP() << "DPAPI keeps no key file that a test could damage";
#endif
    ASSERT_TRUE(store_secret(paths_, SecretKind::api_token, "old token"));
    const std::string old_text = test::read_file(file());
    // Damaging the key makes protect fail and the old file stays. That file can no longer be read,
    // because the key that made it is gone.
    write_file(paths_.secrets_dir / "protection.key", "damaged");
    EXPECT_EQ(store_secret(paths_, SecretKind::api_token, "new token"),
              std::unexpected(config_error("DPAPI CryptProtectData failed")));
    EXPECT_EQ(test::read_file(file()), old_text);
    EXPECT_EQ(load_secret(paths_, SecretKind::api_token),
              Loaded(std::unexpected(config_error("DPAPI CryptUnprotectData failed"))));
}

}  // namespace
}  // namespace ravo::state
