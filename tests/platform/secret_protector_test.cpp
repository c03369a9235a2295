#include "platform/secret_protector.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/scratch.h"
#include "test_support/file_contents.h"

namespace ravo::platform {
namespace {

namespace fs = std::filesystem;
using test::mode_of;
using test::ScratchDir;

const AppError unprotect_failed{ErrorKind::config, "DPAPI CryptUnprotectData failed"};
const AppError protect_failed{ErrorKind::config, "DPAPI CryptProtectData failed"};
constexpr std::size_t overhead = 1 + 12 + 16;  // version, nonce, tag

std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text)); }
std::string text_of(const std::vector<std::byte>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

void write_file(const fs::path& path, std::string_view contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

std::vector<std::byte> protect_text(const fs::path& key_dir, std::string_view text) {
    auto blob = make_secret_protector(key_dir)->protect(bytes_of(text));
    EXPECT_TRUE(blob.has_value()) << blob.error().display();
    return blob.value_or(std::vector<std::byte>{});
}

TEST(SecretProtector, RoundTripsAnyBytes) {
    struct Case {
        std::string_view name;
        std::string plain;
    };
    const Case cases[] = {
        // An empty secret still needs a tag; skipping the cipher update must not break it.
        {"empty", ""},
        {"jwt-like token", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl"},
        // Multi-byte text must come back byte for byte.
        {"utf-8 text", "p\xc3\xa4ssw\xc3\xb6rd \xe2\x9c\x93"},
        // Bytes that end C strings or aren't text must survive.
        {"nul and high bytes", std::string("\0\xff\x80\x01", 4)},
        {"one MiB", std::string(1 << 20, 'x')},
    };
    ScratchDir dir;
    auto protector = make_secret_protector(dir.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto blob = protector->protect(bytes_of(c.plain));
        ASSERT_TRUE(blob) << blob.error().display();
        EXPECT_EQ(blob->size(), overhead + c.plain.size());
        EXPECT_EQ((*blob)[0], std::byte{1});
        // The plain text must not appear in the blob.
        if (c.plain.size() >= 8) {
            EXPECT_EQ(text_of(*blob).find(c.plain.substr(0, 8)), std::string::npos);
        }
        auto plain = protector->unprotect(*blob);
        ASSERT_TRUE(plain) << plain.error().display();
        EXPECT_EQ(text_of(*plain), c.plain);
    }
}

TEST(SecretProtector, EachBlobHasAFreshNonce) {
    ScratchDir dir;
    auto first = protect_text(dir.path(), "same secret");
    auto second = protect_text(dir.path(), "same secret");
    // A repeated nonce under one key would break GCM completely.
    EXPECT_NE(std::vector(first.begin() + 1, first.begin() + 13), std::vector(second.begin() + 1, second.begin() + 13));
    EXPECT_NE(first, second);
    auto protector = make_secret_protector(dir.path());
    EXPECT_EQ(text_of(*protector->unprotect(first)), "same secret");
    EXPECT_EQ(text_of(*protector->unprotect(second)), "same secret");
}

TEST(SecretProtector, RefusesDamagedBlobs) {
    ScratchDir dir;
    const auto blob = protect_text(dir.path(), "token");
    auto protector = make_secret_protector(dir.path());

    // Every byte (version, nonce, ciphertext, tag) is covered by the tag.
    for (std::size_t i = 0; i < blob.size(); ++i) {
        SCOPED_TRACE(i);
        auto damaged = blob;
        damaged[i] ^= std::byte{0x01};
        EXPECT_EQ(protector->unprotect(damaged), std::unexpected(unprotect_failed));
    }
    // Cut blobs, down to nothing: no out-of-bounds read, no partial plain text.
    for (std::size_t size = 0; size < blob.size(); ++size) {
        SCOPED_TRACE(size);
        EXPECT_EQ(protector->unprotect(std::span(blob).first(size)), std::unexpected(unprotect_failed));
    }
    auto longer = blob;
    longer.push_back(std::byte{0});
    EXPECT_EQ(protector->unprotect(longer), std::unexpected(unprotect_failed));
}

TEST(SecretProtector, AnotherUsersKeyCannotOpenABlob) {
    ScratchDir mine, theirs;
    const auto blob = protect_text(theirs.path(), "their token");
    protect_text(mine.path(), "my token");  // gives `mine` a key of its own
    EXPECT_EQ(make_secret_protector(mine.path())->unprotect(blob), std::unexpected(unprotect_failed));
}

TEST(SecretProtector, UnprotectWithoutAKeyFailsAndMakesNone) {
    ScratchDir dir;
    ScratchDir other;
    const auto blob = protect_text(other.path(), "token");
    EXPECT_EQ(make_secret_protector(dir.path())->unprotect(blob), std::unexpected(unprotect_failed));
    // A key made here could never open an existing blob; it must not appear.
    EXPECT_FALSE(fs::exists(dir / "protection.key"));
}

TEST(SecretProtector, FirstProtectMakesAnOwnerOnlyKeyAndKeepsIt) {
    ScratchDir dir;
    const fs::path key_dir = dir / "config" / "secrets";
    test::UmaskGuard umask(0);  // the modes must not depend on the caller's umask
    protect_text(key_dir, "token");

    const fs::path key = key_dir / "protection.key";
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(key)));
    EXPECT_EQ(mode_of(key), 0600);
    EXPECT_EQ(mode_of(key_dir), 0700);
    EXPECT_EQ(fs::file_size(key), 32u);
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());

    // Later protects use the same key: replacing it would orphan every blob.
    const std::string first_key = test::read_file(key);
    const auto blob = protect_text(key_dir, "second");
    EXPECT_EQ(test::read_file(key), first_key);
    EXPECT_EQ(text_of(*make_secret_protector(key_dir)->unprotect(blob)), "second");
    // Only the key file is left behind, no temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(key_dir), fs::directory_iterator{}), 1);
}

TEST(SecretProtector, NarrowsALooseKeyFileMode) {
    ScratchDir dir;
    const auto blob = protect_text(dir.path(), "token");
    fs::permissions(dir / "protection.key", fs::perms(0644));
    EXPECT_EQ(text_of(*make_secret_protector(dir.path())->unprotect(blob)), "token");
    EXPECT_EQ(mode_of(dir / "protection.key"), 0600);
}

TEST(SecretProtector, RefusesAnUnusableKeyFileWithoutReplacingIt) {
    struct Case {
        std::string_view name;
        void (*make)(const fs::path& key, const fs::path& elsewhere);
    };
    const Case cases[] = {
        // A cut key would otherwise be padded or read past its end.
        {"key too short", [](const fs::path& key, const fs::path&) { write_file(key, std::string(31, 'k')); }},
        {"key too long", [](const fs::path& key, const fs::path&) { write_file(key, std::string(33, 'k')); }},
        {"empty key file", [](const fs::path& key, const fs::path&) { write_file(key, ""); }},
        {"folder at the key's name", [](const fs::path& key, const fs::path&) { fs::create_directory(key); }},
        // A planted symlink must not redirect us to a key someone else controls.
        {"symlink to a valid key",
         [](const fs::path& key, const fs::path& elsewhere) {
             write_file(elsewhere, std::string(32, 'k'));
             fs::create_symlink(elsewhere, key);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const fs::path key = dir / "protection.key";
        const auto blob = protect_text(dir.path(), "token");
        fs::remove(key);
        c.make(key, dir / "elsewhere");
        const auto before = fs::symlink_status(key).type();
        const std::string contents = fs::is_regular_file(fs::symlink_status(key)) ? test::read_file(key) : "";

        auto protector = make_secret_protector(dir.path());
        EXPECT_EQ(protector->protect(bytes_of("new")), std::unexpected(protect_failed));
        EXPECT_EQ(protector->unprotect(blob), std::unexpected(unprotect_failed));
        EXPECT_EQ(fs::symlink_status(key).type(), before);
        if (before == fs::file_type::regular) {
            EXPECT_EQ(test::read_file(key), contents);
        }
    }
}

TEST(SecretProtector, RefusesAKeyFileOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a file to another user";
    ScratchDir dir;
    const auto blob = protect_text(dir.path(), "token");
    ASSERT_EQ(::chown((dir / "protection.key").c_str(), 65534, 65534), 0);
    auto protector = make_secret_protector(dir.path());
    EXPECT_EQ(protector->unprotect(blob), std::unexpected(unprotect_failed));
    EXPECT_EQ(protector->protect(bytes_of("new")), std::unexpected(protect_failed));
}

TEST(SecretProtector, RacingFirstUsesAgreeOnOneKey) {
    ScratchDir dir;
    constexpr int writers = 8;
    std::vector<std::vector<std::byte>> blobs(writers);
    std::vector<std::thread> threads;
    for (int i = 0; i < writers; ++i)
        threads.emplace_back([&, i] {
            auto blob = make_secret_protector(dir.path())->protect(bytes_of("secret " + std::to_string(i)));
            if (blob) blobs[i] = *blob;
        });
    for (auto& t : threads) t.join();

    // Two keys written one over the other would leave some blobs unreadable.
    auto protector = make_secret_protector(dir.path());
    for (int i = 0; i < writers; ++i) {
        SCOPED_TRACE(i);
        auto plain = protector->unprotect(blobs[i]);
        ASSERT_TRUE(plain) << plain.error().display();
        EXPECT_EQ(text_of(*plain), "secret " + std::to_string(i));
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
}

}  // namespace
}  // namespace ravo::platform

namespace ravo::platform {
namespace {

bool only_the_key_in(const fs::path& dir) {
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename() != "protection.key") return false;
    return true;
}

TEST(SecretProtector, SweepsTheTemporariesOfKilledKeyWrites) {
    // Left by writes killed before their link: the form of earlier builds
    // and that of the atomic writer. One whose lock is held belongs to a
    // write still running and stays.
    for (bool key_exists : {false, true}) {
        SCOPED_TRACE(key_exists ? "key file exists" : "first store");
        ScratchDir dir;
        if (key_exists) protect_text(dir.path(), "first");
        write_file(dir / ".protection.key.0123456789abcdef.tmp", std::string(32, 'k'));
        write_file(dir / ".protection.key.tmp-Ab12Cd", std::string(32, 'k'));
        write_file(dir / ".protection.key.tmp-Zz99Yy", "");
        const int held = ::open((dir / ".protection.key.tmp-Zz99Yy").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);
        // Not ours: a name that only looks alike.
        write_file(dir / ".protection.key.notahexnumber!.tmp", "");

        const auto blob = protect_text(dir.path(), "token");
        EXPECT_EQ(text_of(*make_secret_protector(dir.path())->unprotect(blob)), "token");
        EXPECT_FALSE(fs::exists(dir / ".protection.key.0123456789abcdef.tmp"));
        EXPECT_FALSE(fs::exists(dir / ".protection.key.tmp-Ab12Cd"));
        EXPECT_TRUE(fs::exists(dir / ".protection.key.tmp-Zz99Yy"));
        EXPECT_TRUE(fs::exists(dir / ".protection.key.notahexnumber!.tmp"));
        ::close(held);
    }
}

// The child of the kill test: makes first keys in fresh folders below
// RAVO_KEY_WRITER_DIR until it is killed. A fresh program (exec, not only
// fork): the D-Bus connection of an earlier test has threads that a forked
// child would lack.
TEST(SecretProtector, KeyWriterForTheKillTest) {
    const char* base = std::getenv("RAVO_KEY_WRITER_DIR");
    if (!base) GTEST_SKIP() << "run by the kill test only";
    for (int i = 0;; ++i) make_secret_protector(fs::path(base) / std::to_string(i))->protect(bytes_of("token"));
}

TEST(SecretProtector, AKillDuringTheFirstStoreLeavesNothingBehindForLong) {
    // A child makes first keys in fresh folders until it is killed at a
    // moment that varies; the next store in each folder leaves only its key.
    ScratchDir scratch;
    int folders = 0;
    for (int round = 0; round < 30; ++round) {
        const fs::path base = scratch / std::to_string(round);
        fs::create_directories(base);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::setenv("RAVO_KEY_WRITER_DIR", base.c_str(), 1);
            ::execl("/proc/self/exe", "secret_protector_test", "--gtest_filter=SecretProtector.KeyWriterForTheKillTest",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Past the program's start, then somewhere in a run of first stores.
        for (int i = 0; i < 400 && fs::is_empty(base); ++i) ::usleep(5000);
        ::usleep(static_cast<useconds_t>((round * 7919) % 60000));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        for (const auto& entry : fs::directory_iterator(base)) {
            ++folders;
            SCOPED_TRACE(entry.path().string());
            protect_text(entry.path(), "after the kill");
            EXPECT_TRUE(only_the_key_in(entry.path()));
        }
    }
    EXPECT_GE(folders, 30);
}

}  // namespace
}  // namespace ravo::platform
