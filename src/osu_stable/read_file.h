#pragma once

// Reading a whole input file of bounded size into memory, sized from the
// file's metadata so a large osu!.db costs one allocation and no copies.
// Internal to osu_stable.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "support/result.h"

namespace ravo::osu_stable {

// Open, metadata and read failures are `io` errors with the OS text; a file
// that grows past `max_bytes` while it is read is an `io` error too.
Result<std::vector<std::byte>> read_whole_file(const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace ravo::osu_stable
