// The file primitives on Windows: the atomic write replacing a file through
// MoveFileExW, every failed step keeping the old file, wide paths, appends.
#include "support/files.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/windows/win32.h"
#include "scratch.h"
#include "support/files_testing.h"
#include "test_support/file_contents.h"

namespace ravo::files {
namespace {

namespace fs = std::filesystem;
using platform::windows::UniqueHandle;
using test::ScratchDir;

// Counts every entry of the folder; a count of 1 after a write means no temporary was left beside
// the file.
int entries(const fs::path& dir) {
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

TEST(WindowsFiles, AtomicWriteReplacesAFileWhole) {
    ScratchDir scratch;
    const auto path = scratch / L"c\u00f6nfig.json";
    // The first contents are longer than the later "new", so a file rewritten in place without
    // truncation would show leftover bytes.
    ASSERT_TRUE(write_atomic(path, "old contents, longer than the new ones"));
    {
        // A reader holding the file open for a moment delays the write.
        UniqueHandle reader(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(reader.valid());
        // The handle is released from another thread, so write_atomic on this thread is already
        // running while it is still open.
        std::thread let_go([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            reader.reset();
        });
        const auto written = write_atomic(path, "new");
        // Joined before the result is checked, so the reader is closed whether the write succeeded
        // or not.
        let_go.join();
        ASSERT_TRUE(written) << written.error().display();
    }
    EXPECT_EQ(test::read_file(path), "new");
    EXPECT_EQ(entries(scratch.path()), 1);  // no temporary left
    // Reading back through read_text as well as the test helper checks the library's own reading
    // of the wide path.
    auto read = read_text(path);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, "new");
}

TEST(WindowsFiles, EveryFailedStepKeepsTheOldFileAndLeavesNoTemporary) {
    ScratchDir scratch;
    const auto path = scratch / "history.json";
    ASSERT_TRUE(write_atomic(path, "old"));
    // n picks the step that fails; the loop ends at the first n for which the write succeeds, and
    // ASSERT_LT stops it at 50 if that never happens.
    for (int n = 0;; ++n) {
        testing::fail_step(n);
        // 3 << 20 is 3,145,728 bytes.
        auto r = write_atomic(path, std::string(3 << 20, 'x'));  // more than one write
        // Reset before the checks, so the test's own reads are not made to fail.
        testing::fail_step(-1);
        if (r) {
            EXPECT_EQ(test::read_file(path), std::string(3 << 20, 'x'));
            break;
        }
        EXPECT_EQ(r.error().kind, ErrorKind::io);
        // The injected failure is reported as Windows error 1117, ERROR_IO_DEVICE.
        EXPECT_TRUE(r.error().message.ends_with("(os error 1117)")) << r.error().message;
        // Whichever step failed, the old contents must still be there in full.
        EXPECT_EQ(test::read_file(path), "old") << "step " << n;
        EXPECT_EQ(entries(scratch.path()), 1) << "step " << n;
        ASSERT_LT(n, 50);
    }
}

TEST(WindowsFiles, ReadsRefuseWhatTheyMust) {
    ScratchDir scratch;
    // 0xFF can never occur in UTF-8, so "ok" followed by it must be refused as text.
    std::ofstream(scratch / "bad", std::ios::binary) << "ok\xFF";
    EXPECT_EQ(read_text(scratch / "bad"), std::unexpected(AppError{ErrorKind::io, "stream did not contain valid UTF-8"}));
    const auto missing = read_text(scratch / "missing");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.ends_with("(os error 2)")) << missing.error().message;
    EXPECT_FALSE(read_text(scratch.path()));  // a folder

    std::ofstream(scratch / "f", std::ios::binary) << "12345";
    // A limit of 5 allows the 5-byte file and a limit of 4 refuses it, so a file exactly at the
    // limit is accepted.
    EXPECT_EQ(read_bytes(scratch / "f", 5)->size(), 5u);
    EXPECT_EQ(read_text(scratch / "f", 5), "12345");
    EXPECT_EQ(read_bytes(scratch / "f", 4), std::unexpected(AppError{ErrorKind::io, "file is larger than the allowed 4 bytes"}));
    EXPECT_FALSE(read_text(scratch / "f", 4));
}

TEST(WindowsFiles, DevicesAndPipesAreRefusedAtOnce) {
    // A pipe no one ever reads or writes: using it would wait forever. One
    // instance per call, since each connects to it.
    const std::wstring pipe_name = L"\\\\.\\pipe\\ravo-test-" + std::to_wstring(::GetCurrentProcessId());
    // Each call makes a new instance of the same pipe name; assigning the result to pipe closes
    // the instance before.
    auto serve_pipe = [&] {
        return UniqueHandle(::CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE,
                                               PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr));
    };
    // NUL is the null character device; the pipe name is the one served just before each call.
    for (const fs::path& path : {fs::path(L"NUL"), fs::path(pipe_name)}) {
        SCOPED_TRACE(path.string());
        // The message names the path as given, so all three calls must refuse with the same error.
        const AppError refused{ErrorKind::io, "not a regular file: " + path.string()};
        UniqueHandle pipe = serve_pipe();
        // The pipe never gets a writer, so a call that tried to read would wait forever instead of
        // returning this error.
        EXPECT_EQ(read_text(path), std::unexpected(refused));
        pipe = serve_pipe();
        EXPECT_EQ(read_bytes(path, 1 << 20), std::unexpected(refused));
        pipe = serve_pipe();
        EXPECT_EQ(append(path, "line\n"), std::unexpected(refused));
    }
}

// Sorted file names, so a whole folder can be compared with one expected list.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(WindowsFiles, AtomicWriteRemovesTheStaleTemporariesOfItsFile) {
    ScratchDir scratch;
    const auto path = scratch / "config.json";
    ASSERT_TRUE(write_atomic(path, "old"));
    auto put = [&](const std::string& name) { std::ofstream(scratch / name, std::ios::binary) << "left over"; };
    // Left by writes that were killed before their rename.
    put(".config.json.tmp-a1B2c3");
    put(".config.json.tmp-zzzzzz");
    // A write still running holds its temporary open, sharing only delete.
    put(".config.json.tmp-active");
    // The expected list below still holds this file after the write, so a temporary held open by
    // another handle is left alone.
    UniqueHandle busy(::CreateFileW((scratch / ".config.json.tmp-active").c_str(), GENERIC_WRITE, FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(busy.valid());
    // Not temporaries of this file: another file's, other names, a folder.
    put(".history.json.tmp-a1B2c3");
    // Only .config.json.tmp- followed by six characters is taken, as a1B2c3 and zzzzzz are:
    // toolong has seven, short five, and the last name lacks the leading dot.
    put(".config.json.tmp-toolong");
    put(".config.json.tmp-short");
    put("config.json.tmp-a1B2c3");
    // The name has six characters after tmp- but is a folder, and the expected list keeps it.
    fs::create_directory(scratch / ".config.json.tmp-folder");

    ASSERT_TRUE(write_atomic(path, "new"));
    // The writer of the active temporary is gone only after this write.
    busy.reset();
    EXPECT_EQ(test::read_file(path), "new");
    EXPECT_EQ(names_in(scratch.path()),
              (std::vector<std::string>{".config.json.tmp-active", ".config.json.tmp-folder", ".config.json.tmp-short",
                                        ".config.json.tmp-toolong", ".history.json.tmp-a1B2c3", "config.json",
                                        "config.json.tmp-a1B2c3"}));
    // Once its writer is gone, the next write takes that one too.
    ASSERT_TRUE(write_atomic(path, "newer"));
    // That temporary is gone once its handle is closed and another write runs.
    EXPECT_FALSE(fs::exists(scratch / ".config.json.tmp-active"));
}

TEST(WindowsFiles, ConcurrentWritersOfOneFileNeverRemoveEachOthersTemporaries) {
    ScratchDir scratch;
    const auto path = scratch / "api_token.dpapi";
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    // Six threads write forty times each, 240 writes of 20,000 bytes, each thread with its own
    // letter.
    for (int t = 0; t < 6; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i)
                if (auto r = write_atomic(path, std::string(20000, static_cast<char>('a' + t))); !r) {
                    // Only the first failure is reported, so one fault does not flood the output.
                    if (++failures == 1) ADD_FAILURE() << r.error().display();
                }
        });
    for (auto& w : writers) w.join();
    EXPECT_EQ(failures, 0);
    // After all the writers finish, the file alone is left: every temporary was either renamed
    // into place or removed.
    EXPECT_EQ(names_in(scratch.path()), std::vector<std::string>{"api_token.dpapi"});
}

TEST(WindowsFiles, AppendsAndCreatesFolders) {
    ScratchDir scratch;
    const auto logs = scratch / L"d\u00e4ta" / "logs";
    ASSERT_TRUE(create_dirs(logs));
    // Creating folders that already exist succeeds.
    ASSERT_TRUE(create_dirs(logs));
    ASSERT_TRUE(append(logs / "latest.log", "a\n"));
    ASSERT_TRUE(append(logs / "latest.log", "b\n"));
    EXPECT_EQ(test::read_file(logs / "latest.log"), "a\nb\n");
    // path_text must give the path as UTF-8, the same bytes as u8string().
    const auto utf8 = (logs / "latest.log").u8string();
    EXPECT_EQ(path_text(logs / "latest.log"), std::string(utf8.begin(), utf8.end()));
    // A lone high surrogate, 0xD800, is not valid UTF-16 and comes out as U+FFFD, the bytes EF BF
    // BD.
    EXPECT_EQ(path_text(fs::path(std::wstring(L"a") + wchar_t(0xD800))), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace ravo::files
