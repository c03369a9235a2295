#pragma once

// Private to the files unit: what support/files.cpp (POSIX) and
// platform/windows/files.cpp share. Each OS file defines read_all with its
// own primitives; files_shared.cpp builds read_text and read_bytes on it.

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/result.h"

namespace ravo::files::detail {

// Counts one step armed by testing::fail_step; true (errno then EIO) when
// it is the one to fail. A caller on an OS with other error codes sets its own.
bool injected_step();

AppError not_regular(const std::filesystem::path& path);
AppError too_large(std::uint64_t max_bytes);

// The whole regular file at `path`, refused when over max_bytes.
Result<std::string> read_all(const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace ravo::files::detail
