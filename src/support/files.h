#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace ravo::files {

// The cap of read_text when the caller names none; callers that know their
// file's size pass a tighter one.
inline constexpr std::uint64_t default_max_text_bytes = std::uint64_t{64} << 20;

// Reads a whole regular file as UTF-8 text. A missing or unreadable file is
// an `io` error with the OS text; a folder the OS text for EISDIR; any other
// kind of file (FIFO, device, socket) the `io` error "not a regular file:
// <path>", given at once without waiting on it; a file over max_bytes the
// `io` error "file is larger than the allowed N bytes"; bytes that are not
// UTF-8 the `io` error "stream did not contain valid UTF-8".
Result<std::string> read_text(const std::filesystem::path& path, std::uint64_t max_bytes = default_max_text_bytes);

// Reads a whole regular file as read_text does, without the UTF-8 check.
Result<std::vector<std::byte>> read_bytes(const std::filesystem::path& path, std::uint64_t max_bytes);

// Writes `contents` to a temporary file in the same folder
// (".<name>.tmp-XXXXXX"), flushes it to disk and renames it over `path`:
// readers see the old file or the new one, never a torn one. On failure the
// old file is intact and no temporary file is left behind. Temporaries of
// `path` left by earlier writes that were killed are removed first; those of
// a write still running (here or in another process) are kept. `mode` is
// applied to the new file (e.g. 0600 for secrets).
Result<void> write_atomic(const std::filesystem::path& path, std::string_view contents,
                          std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                        std::filesystem::perms::owner_write |
                                                        std::filesystem::perms::group_read |
                                                        std::filesystem::perms::others_read);

// Creates `path` holding `contents`, or fails with the OS text for EEXIST
// when it exists, which it never replaces: two first writers race safely and
// exactly one wins. Readers never see it half written. The temporaries are
// those of write_atomic, swept the same way. POSIX only.
Result<void> write_new(const std::filesystem::path& path, std::string_view contents,
                       std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                     std::filesystem::perms::owner_write);

// Removes the temporaries that killed writes of `path` (write_atomic,
// write_new) left behind; those of a write still running are kept. Failures
// are ignored.
void remove_stale_temporaries(const std::filesystem::path& path);

// Appends `line` with one write(2) on an O_APPEND descriptor, creating the
// file when missing. Concurrent appenders never interleave within a line.
// Anything but a regular file is an `io` error, given without waiting.
Result<void> append(const std::filesystem::path& path, std::string_view line);

// create_directories with the system's error text.
Result<void> create_dirs(const std::filesystem::path& path);

// The path as text; bytes that are not valid UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace ravo::files
