#pragma once

namespace ravo::app {

// Whether the command line asks for automation ("--automation"): the
// window may then be driven by WebKitWebDriver, for end-to-end tests.
// Nothing else on the command line is read.
bool automation_requested(int argc, char** argv);

// The program: builds the managed state, the shell and its context, and
// runs the event loop on the calling (main) thread. Never returns: the
// process ends with the event loop (exit code 0, or the code "Quit" asked
// for) or with exit code 101 on a fatal start-up failure.
[[noreturn]] void run(bool allow_automation = false);

}  // namespace ravo::app
