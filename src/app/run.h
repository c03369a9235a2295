#pragma once

namespace ravo::app {

// The program: builds the managed state, the shell and its context, and
// runs the event loop on the calling (main) thread. Never returns: the
// process ends with the event loop (exit code 0, or the code "Quit" asked
// for) or with exit code 101 on a fatal start-up failure.
[[noreturn]] void run();

}  // namespace ravo::app
