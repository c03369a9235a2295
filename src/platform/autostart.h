#pragma once

#include <filesystem>
#include <memory>

#include "support/result.h"

namespace ravo::platform {

// Starting the application when the user signs in to the desktop: the Run
// value "RavoDesktopClient" on Windows, an XDG autostart entry on Linux.
// Calls block until the OS work is done; main thread only.
class Autostart {
public:
    virtual ~Autostart() = default;

    // Makes the system's entry match `enabled`. The running executable's
    // path that cannot be obtained, or an entry that cannot be written, is
    // an `io` error; removing an entry that does not exist succeeds.
    Result<void> apply(bool enabled);

protected:
    virtual Result<void> enable_impl(const std::filesystem::path& executable) = 0;
    virtual Result<void> disable_impl() = 0;
};

// The full path of the running executable, as the OS reports it.
Result<std::filesystem::path> current_executable();

// Linux: entries go to <roaming application data>/autostart (that is
// $XDG_CONFIG_HOME/autostart or ~/.config/autostart), resolved at each call.
std::unique_ptr<Autostart> make_autostart();

// apply() on the system's autostart.
Result<void> apply_autostart(bool enabled);

}  // namespace ravo::platform
