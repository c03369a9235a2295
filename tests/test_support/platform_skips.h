#pragma once

// The parts of tests that only POSIX can play, each skipped under Wine with
// the reason; elsewhere these do nothing.

#include <gtest/gtest.h>

#ifdef _WIN32
#define RAVO_SKIP_WITHOUT_SYMLINKS() \
    GTEST_SKIP() << "no symbolic links under Windows: libstdc++'s filesystem cannot make them"
#define RAVO_SKIP_WITHOUT_SPECIAL_FILES() GTEST_SKIP() << "Windows has no FIFO nor /dev/zero to plant as a file"
#define RAVO_SKIP_WITHOUT_POSIX_MODES() GTEST_SKIP() << "Windows keeps ACLs, not POSIX mode bits"
#define RAVO_SKIP_WITHOUT_NATIVE_TOOL(tool) GTEST_SKIP() << tool << " is not a Windows program on this machine"
#else
#define RAVO_SKIP_WITHOUT_SYMLINKS() static_cast<void>(0)
#define RAVO_SKIP_WITHOUT_SPECIAL_FILES() static_cast<void>(0)
#define RAVO_SKIP_WITHOUT_POSIX_MODES() static_cast<void>(0)
#define RAVO_SKIP_WITHOUT_NATIVE_TOOL(tool) static_cast<void>(0)
#endif

namespace ravo::test {

// For the cases inside a table that need a symbolic link (see above).
#ifdef _WIN32
inline constexpr bool can_make_symlinks = false;
#else
inline constexpr bool can_make_symlinks = true;
#endif

}  // namespace ravo::test
