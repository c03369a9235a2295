#pragma once

namespace ravo::app {

// Installs the file and folder pickers that go with the shell's engine
// (platform::set_picker). The synchronous pick commands run them on the
// main thread, where the shell's event loop runs.
void install_shell_pickers();

}  // namespace ravo::app
