#pragma once

// Test helpers for code that touches the file system and the environment.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "test_support/env.h"
#include "test_support/temp_dir.h"

namespace ravo::test {

// A fresh folder below the temp directory (as it is when the helper is
// made), removed with everything in it when the helper goes.
class ScratchDir {
public:
    ScratchDir() : path_(make_temp_dir()) {}
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& rest) const { return path_ / rest; }

private:
    std::filesystem::path path_;
};

#ifndef _WIN32
// Sets the process umask and restores the old one when the guard goes.
class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
    UmaskGuard(const UmaskGuard&) = delete;
    UmaskGuard& operator=(const UmaskGuard&) = delete;
    ~UmaskGuard() { ::umask(old_); }

private:
    mode_t old_;
};

// The permission bits of `path` itself (a symlink is not followed); -1 when
// it can't be inspected.
inline int mode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}
#endif

}  // namespace ravo::test
