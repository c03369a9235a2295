#pragma once

// The parts of tests that only POSIX can play, each skipped on Windows with
// the reason; elsewhere these do nothing.

#include <gtest/gtest.h>

#ifdef _WIN32
// Needs test_support/links.h.
#define RAVO_SKIP_WITHOUT_SYMLINKS()                                                                       \
    do {                                                                                                   \
        if (!::ravo::test::can_make_symlinks())                                                            \
            GTEST_SKIP() << "no symbolic links: outside Wine they need developer mode or a privilege"; \
    } while (false)
#define RAVO_SKIP_WITHOUT_SPECIAL_FILES() GTEST_SKIP() << "Windows has no FIFO nor /dev/zero to plant as a file"
#define RAVO_SKIP_WITHOUT_POSIX_MODES() GTEST_SKIP() << "Windows keeps ACLs, not POSIX mode bits"
#define RAVO_SKIP_WITHOUT_NATIVE_TOOL(tool) GTEST_SKIP() << tool << " is not a Windows program on this machine"
#else
#define RAVO_SKIP_WITHOUT_SYMLINKS() static_cast<void>(0)
#define RAVO_SKIP_WITHOUT_SPECIAL_FILES() static_cast<void>(0)
#define RAVO_SKIP_WITHOUT_POSIX_MODES() static_cast<void>(0)
#define RAVO_SKIP_WITHOUT_NATIVE_TOOL(tool) static_cast<void>(0)
#endif
