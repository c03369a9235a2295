#pragma once

#include <cstddef>
#include <functional>

namespace ravo::app {

// Runs `fn` on a new thread with a stack of `stack_bytes` and waits for it
// to end. False when the thread cannot be started (`fn` has not run).
bool run_on_thread_with_stack(std::size_t stack_bytes, const char* name, const std::function<void()>& fn);

}  // namespace ravo::app
