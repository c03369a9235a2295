/*
 * Tests for the file helpers. write_atomic replaces a file through a temporary named "." plus the
 * file name plus ".tmp-" and six characters, and sweeps stale temporaries whose flock is free.
 * read_text and read_bytes enforce an inclusive size cap and refuse anything that is not a regular
 * file. testing::fail_step(n) fails the nth step of a write, and -1 turns that off. POSIX fork,
 * pipe and flock stand in for killed and concurrent writers.
 */
#include "support/files.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/file_access.h"
#include "support/files_testing.h"
#include "test_support/file_contents.h"
#include "test_support/special_files.h"
#include "test_support/temp_dir.h"

namespace ravo::files {
namespace {

// Counts folder entries, so a test can show that only the target file is left and no temporary.
int entries(const std::filesystem::path& dir) {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

TEST(Files, AtomicWriteReplacesWhole) {
    test::TempDir dir;
    auto path = dir.path() / "config.json";
    ASSERT_TRUE(write_atomic(path, "old"));
    ASSERT_TRUE(write_atomic(path, "new contents"));
    EXPECT_EQ(test::read_file(path), "new contents");
    EXPECT_EQ(entries(dir.path()), 1);
}

// Step n fails for n = 0, 1, 2 and so on until a write gets through. Every failed step must return
// an io error, keep "old", and leave one entry. The first success ends the loop, and the bound of
// 50 stops a write that never succeeds.
TEST(Files, EveryFailedStepKeepsTheOldFileAndLeavesNoTemporary) {
    test::TempDir dir;
    auto path = dir.path() / "history.json";
    ASSERT_TRUE(write_atomic(path, "old"));
    for (int n = 0;; ++n) {
        testing::fail_step(n);
        auto r = write_atomic(path, std::string(200000, 'x'));
        // Turns the injected failure off before the checks, so nothing after this write is
        // affected by it.
        testing::fail_step(-1);
        if (r) {
            EXPECT_EQ(test::read_file(path), std::string(200000, 'x'));
            break;
        }
        EXPECT_EQ(r.error().kind, ErrorKind::io);
        EXPECT_EQ(test::read_file(path), "old") << "step " << n;
        EXPECT_EQ(entries(dir.path()), 1) << "step " << n;
        ASSERT_LT(n, 50);
    }
}

TEST(Files, ReadTextRefusesInvalidUtf8AndFolders) {
    test::TempDir dir;
    auto bad = dir.path() / "bad";
    // The byte 0xFF never occurs in valid UTF-8, so the text after "ok" cannot decode.
    std::ofstream(bad, std::ios::binary) << "ok\xFF";
    auto r = read_text(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "I/O error: stream did not contain valid UTF-8");
    auto missing = read_text(dir.path() / "missing");
    ASSERT_FALSE(missing);
    // A missing file yields the system's message with errno 2 appended in this form.
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
    EXPECT_FALSE(read_text(dir.path()));
}

// The limit is inclusive: 5 bytes pass with limits 5 and 6 and fail with 4.
TEST(Files, ReadBytesLimit) {
    test::TempDir dir;
    auto p = dir.path() / "f";
    std::ofstream(p, std::ios::binary) << "12345";
    EXPECT_TRUE(read_bytes(p, 5));
    EXPECT_TRUE(read_bytes(p, 6));
    EXPECT_FALSE(read_bytes(p, 4));
}

TEST(Files, ReadersRefuseWhatIsNotARegularFileAtOnce) {
    test::TempDir dir;
    using test::SpecialFile;
    for (SpecialFile kind : {SpecialFile::fifo, SpecialFile::dev_zero_link}) {
        SCOPED_TRACE(test::special_file_name(kind));
        auto path = dir.path() / "config.json";
        test::plant_special_file(path, kind);
        const std::filesystem::path fifo = kind == SpecialFile::fifo ? path : std::filesystem::path();
        auto text = test::answers_within<Result<std::string>>(
            std::chrono::seconds(1), [&] { return read_text(path); }, fifo);
        ASSERT_FALSE(text);
        // The text reader's error is compared whole, as kind io plus the message with the full
        // path.
        EXPECT_EQ(text.error(), (AppError{ErrorKind::io, "not a regular file: " + path.string()}));
        auto bytes = test::answers_within<Result<std::vector<std::byte>>>(
            std::chrono::seconds(1), [&] { return read_bytes(path, 1 << 20); }, fifo);
        ASSERT_FALSE(bytes);
        // read_bytes refuses the same file with an error identical to read_text's.
        EXPECT_EQ(bytes.error(), text.error());
        // A FIFO without a reader refuses the writer's open (ENXIO).
        auto appended = test::answers_within<Result<void>>(
            std::chrono::seconds(1), [&] { return append(path, "line\n"); }, fifo);
        ASSERT_FALSE(appended);
        EXPECT_EQ(appended.error().kind, ErrorKind::io);
    }
}

// 1000 bytes pass with caps 1001 and 1000; with 999 the message names the cap, not the size.
TEST(Files, ReadTextCap) {
    test::TempDir dir;
    auto p = dir.path() / "history.json";
    std::ofstream(p, std::ios::binary) << std::string(1000, 'x');
    EXPECT_TRUE(read_text(p, 1001));
    EXPECT_TRUE(read_text(p, 1000));
    auto over = read_text(p, 999);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), (AppError{ErrorKind::io, "file is larger than the allowed 999 bytes"}));
}

// Sorted, so the expected lists below do not depend on the folder's listing order.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Only names of exactly ".config.json.tmp-" plus six characters that are unlocked regular files
// are swept. The locked one, a folder, five and seven character suffixes, another file's temporary
// and a name without the leading dot all remain.
TEST(Files, AtomicWriteRemovesTheStaleTemporariesOfItsFile) {
    test::TempDir dir;
    auto path = dir.path() / "config.json";
    ASSERT_TRUE(write_atomic(path, "old"));
    auto put = [&](const std::string& name) { std::ofstream(dir.path() / name, std::ios::binary) << "left over"; };
    // Left by writes that were killed before their rename.
    put(".config.json.tmp-a1B2c3");
    put(".config.json.tmp-zzzzzz");
    // A write still running holds the lock on its temporary.
    put(".config.json.tmp-active");
    // An exclusive flock held through this descriptor stands for a writer still at work, so
    // write_atomic must leave that file in place.
    int busy = ::open((dir.path() / ".config.json.tmp-active").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(busy, 0);
    ASSERT_EQ(::flock(busy, LOCK_EX), 0);
    // Not temporaries of this file: another file's, other names, a folder.
    put(".history.json.tmp-a1B2c3");
    put(".config.json.tmp-toolong");
    put(".config.json.tmp-short");
    put("config.json.tmp-a1B2c3");
    std::filesystem::create_directory(dir.path() / ".config.json.tmp-folder");

    ASSERT_TRUE(write_atomic(path, "new"));
    ::close(busy);
    EXPECT_EQ(test::read_file(path), "new");
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{".config.json.tmp-active", ".config.json.tmp-folder", ".config.json.tmp-short",
                                        ".config.json.tmp-toolong", ".history.json.tmp-a1B2c3", "config.json",
                                        "config.json.tmp-a1B2c3"}));
    // Once its writer is gone, the next write takes that one too.
    ASSERT_TRUE(write_atomic(path, "newer"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / ".config.json.tmp-active"));
}

// Six threads each write 40 times, each with its own letter. No write may fail and only the target
// may remain, so a sweep must never delete a temporary another thread still holds, which would
// make that thread's write fail.
TEST(Files, ConcurrentWritersOfOneFileNeverRemoveEachOthersTemporaries) {
    test::TempDir dir;
    auto path = dir.path() / "api_token.dpapi";
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int t = 0; t < 6; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i)
                if (!write_atomic(path, std::string(20000, static_cast<char>('a' + t)))) ++failures;
        });
    for (auto& w : writers) w.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"api_token.dpapi"});
}

TEST(Files, TemporariesOfKilledWritersGoWithTheNextWrite) {
    // A child writes the file over and over and is killed at once, as kill -9
    // at any moment would; its lock dies with it, so what it leaves is stale.
    test::TempDir dir;
    auto path = dir.path() / "history.json";
    const std::string prefix = ".history.json.tmp-";
    // Counts the entries that begin with the temporary prefix.
    auto left_over = [&] {
        int n = 0;
        for (const auto& name : names_in(dir.path())) n += name.rfind(prefix, 0) == 0;
        return n;
    };
    // Each child's own first write already sweeps what the one before left,
    // so this stops at the first kill that leaves a temporary.
    int kills = 0;
    while (left_over() == 0 && kills < 200) {
        // The child writes a byte to the pipe before its loop, so the parent times the kill from a
        // running child.
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const std::string contents(120000, 'h');
            (void)::write(ready[1], "r", 1);
            // The child never returns; SIGKILL ends it with no chance to clean up, and it releases
            // the child's locks.
            for (;;) (void)write_atomic(path, contents);
        }
        char byte;
        (void)::read(ready[0], &byte, 1);
        ::close(ready[0]);
        ::close(ready[1]);
        ::usleep(static_cast<useconds_t>(100 + (kills % 5) * 150));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ++kills;
    }
    // If 200 kills leave nothing, the test cannot show the sweep and fails here with the count.
    ASSERT_GE(left_over(), 1) << "no kill left a temporary in " << kills << " tries";
    // The killed writers' locks are gone, so this one write removes every leftover and lands its
    // own contents.
    ASSERT_TRUE(write_atomic(path, "[]"));
    EXPECT_EQ(left_over(), 0);
    EXPECT_EQ(test::read_file(path), "[]");
}

// A download's file with a stdio buffer of its own keeps every byte, closed
// by close_stdio or by its destructor.
TEST(Files, StdioFileWithItsOwnBuffer) {
    test::TempDir dir;
    // (1 << 20) is 64 chunks of 16384, and the extra 5 bytes make a short last chunk.
    std::string bytes((1 << 20) + 5, '\0');
    // Each byte depends on its index, so a lost, repeated or shifted block changes the comparison.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + i / 4099);
    for (int closing = 0; closing < 2; ++closing) {
        SCOPED_TRACE(closing);
        const auto path = dir.path() / ("download" + std::to_string(closing));
        auto file = open_stdio(path, "wb");
        ASSERT_TRUE(file) << file.error().display();
        set_buffer(*file, download_buffer_bytes);
        for (std::size_t at = 0; at < bytes.size(); at += 16384) {
            const auto n = std::min<std::size_t>(16384, bytes.size() - at);
            ASSERT_EQ(std::fwrite(bytes.data() + at, 1, n, file->get()), n);
        }
        // The first round closes through close_stdio, the second through the destructor; both must
        // flush what the buffer still holds.
        if (closing == 0) ASSERT_TRUE(close_stdio(std::move(*file)));
        else file->reset();
        // Comparing with == keeps a failure from printing a megabyte of bytes.
        EXPECT_TRUE(test::read_file(path) == bytes);
    }
}

TEST(Files, AppendKeepsEarlierContent) {
    test::TempDir dir;
    auto p = dir.path() / "latest.log";
    // The second append adds to the end of the first rather than replacing it.
    ASSERT_TRUE(append(p, "a\n"));
    ASSERT_TRUE(append(p, "b\n"));
    EXPECT_EQ(test::read_file(p), "a\nb\n");
}

}  // namespace
}  // namespace ravo::files
