#pragma once

#include <functional>

namespace ravo::shell {

// Runs `fn` on the GTK main thread: at once when called there, otherwise
// from the main loop as soon as it is idle. Safe from any thread.
void invoke_on_main(std::function<void()> fn);

}  // namespace ravo::shell
