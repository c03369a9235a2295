#pragma once

#include <filesystem>

#include "support/result.h"

namespace ravo::platform {

// The current user's own temporary folder, created when missing.
// Linux: "ravo-<uid>" directly below the temp directory ($TMPDIR, else /tmp),
// which other users share, so the folder must be a real folder (a symlink
// is refused, not followed), owned by the current user, and it is left with
// mode 0700. Another user's folder or a symlink at that name is an `io`
// error. Windows: the per-user temporary folder of the system.
Result<std::filesystem::path> user_temp_dir();

}  // namespace ravo::platform
