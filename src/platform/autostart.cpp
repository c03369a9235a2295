/*
 * Resolves the executable before choosing enable or disable, so even disabling fails without it;
 * apply_autostart builds a fresh instance per call.
 */
#include "platform/autostart.h"

namespace ravo::platform {

Result<void> Autostart::apply(bool enabled) {
    auto executable = current_executable();
    if (!executable) return std::unexpected(executable.error());
    if (enabled) return enable_impl(*executable);
    return disable_impl();
}

Result<void> apply_autostart(bool enabled) { return make_autostart()->apply(enabled); }

}  // namespace ravo::platform
