/*
 * Checks run_on_thread_with_stack both ways: a workable size runs the body on another thread,
 * joined before the call returns, with at least the asked stack, while an impossible size returns
 * false without running the body.
 */
#include "app/context_thread.h"

#include <pthread.h>

#include <thread>

#include <gtest/gtest.h>

namespace ravo::app {
namespace {

TEST(ContextThread, RunsOnItsOwnThreadWithTheAskedStackAndWaits) {
    constexpr std::size_t eight_mib = 8 * 1024 * 1024;
    std::size_t stack = 0;
    std::thread::id ran_on;
    bool finished = false;
    ASSERT_TRUE(run_on_thread_with_stack(eight_mib, "ravo-context", [&] {
        pthread_attr_t attr;
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
        // The reported size may be larger than the request, so the check below uses
        // greater-or-equal.
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        ran_on = std::this_thread::get_id();
        finished = true;
    }));
    EXPECT_TRUE(finished);  // joined before returning
    EXPECT_NE(ran_on, std::this_thread::get_id());
    EXPECT_GE(stack, eight_mib);
}

TEST(ContextThread, AStackTheSystemRefusesIsReportedAndNothingRuns) {
    bool ran = false;
    EXPECT_FALSE(run_on_thread_with_stack(1, "ravo-context", [&] { ran = true; }));
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace ravo::app
