#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace ravo::files {

// Reads a whole file as UTF-8 text. A missing or unreadable file is an `io`
// error with the OS text; bytes that are not UTF-8 give the `io` error
// "stream did not contain valid UTF-8".
Result<std::string> read_text(const std::filesystem::path& path);

// Reads a whole file, refusing (as an `io` error) one larger than max_bytes.
Result<std::vector<std::byte>> read_bytes(const std::filesystem::path& path, std::uint64_t max_bytes);

// Writes `contents` to a temporary file in the same folder, flushes it to
// disk and renames it over `path`: readers see the old file or the new one,
// never a torn one. On failure the old file is intact and no temporary file
// is left behind. `mode` is applied to the new file (e.g. 0600 for secrets).
Result<void> write_atomic(const std::filesystem::path& path, std::string_view contents,
                          std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                        std::filesystem::perms::owner_write |
                                                        std::filesystem::perms::group_read |
                                                        std::filesystem::perms::others_read);

// Appends `line` with one write(2) on an O_APPEND descriptor, creating the
// file when missing. Concurrent appenders never interleave within a line.
Result<void> append(const std::filesystem::path& path, std::string_view line);

// create_directories with the system's error text.
Result<void> create_dirs(const std::filesystem::path& path);

// The path as text; bytes that are not valid UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace ravo::files
