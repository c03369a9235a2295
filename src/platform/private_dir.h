#pragma once

#include <filesystem>

#include "support/result.h"

namespace ravo::platform {

// Creates `dir` and any missing parent folders, and leaves `dir` open to the
// current user only (Linux: mode 0700, also applied to a folder that
// already exists; Windows: the user profile's inherited ACL). Parents keep
// the default mode. Failure is an `io` error with the system's text.
Result<void> create_private_dir(const std::filesystem::path& dir);

}  // namespace ravo::platform
