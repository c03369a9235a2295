// The context thread on Windows (winpthreads): its stack is the size asked
// for, read back from the thread's own stack limits.

#include <windows.h>

#include <thread>

#include <gtest/gtest.h>

#include "app/context_thread.h"

namespace ravo::app {
namespace {

TEST(WindowsContextThread, RunsOnItsOwnThreadWithAnEightMebibyteStack) {
    constexpr std::size_t eight_mib = 8 * 1024 * 1024;
    ULONG_PTR low = 0, high = 0;
    std::thread::id ran_on;
    ASSERT_TRUE(run_on_thread_with_stack(eight_mib, "ravo-context", [&] {
        GetCurrentThreadStackLimits(&low, &high);
        ran_on = std::this_thread::get_id();
    }));
    EXPECT_NE(ran_on, std::this_thread::get_id());
    EXPECT_GE(high - low, eight_mib);
}

}  // namespace
}  // namespace ravo::app
