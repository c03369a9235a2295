#pragma once

// Files that are not regular files, planted where a state file belongs, and
// a bound on how long a reader of them may take.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "test_support/platform_skips.h"

namespace ravo::test {

enum class SpecialFile { fifo, dev_zero_link };

inline const char* special_file_name(SpecialFile kind) {
    return kind == SpecialFile::fifo ? "a FIFO" : "a link to /dev/zero";
}

// Replaces whatever is at `path` by a FIFO without a writer, or a symbolic
// link to /dev/zero. POSIX only: tests that plant them start with
// RAVO_SKIP_WITHOUT_SPECIAL_FILES().
inline void plant_special_file(const std::filesystem::path& path, SpecialFile kind) {
#ifdef _WIN32
    FAIL() << "no special files on Windows: " << path << " " << special_file_name(kind);
#else
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    std::filesystem::remove(path, ec);
    if (kind == SpecialFile::fifo) ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
    else std::filesystem::create_symlink("/dev/zero", path);
#endif
}

// Runs `fn` and fails the test when it takes longer than `limit`. A reader
// stuck on a FIFO at `fifo` is set free (a writer opens and closes it) so
// the test can end; any other reader still running ends the process, since
// it would only grow or hang.
template <class T>
T answers_within(std::chrono::milliseconds limit, const std::function<T()>& fn,
                 const std::filesystem::path& fifo = {}) {
    auto future = std::async(std::launch::async, fn);
    if (future.wait_for(limit) == std::future_status::ready) return future.get();
    ADD_FAILURE() << "no answer within " << limit.count() << " ms";
#ifndef _WIN32
    if (!fifo.empty()) {
        int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        if (future.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return future.get();
    }
#else
    static_cast<void>(fifo);
#endif
    std::fprintf(stderr, "a reader did not return; giving up\n");
    std::_Exit(1);
}

}  // namespace ravo::test
