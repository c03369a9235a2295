#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>

#include "support/result.h"

namespace ravo::platform {

// What tells files apart whatever path reaches them: links, "." segments,
// bind mounts and other spellings of one file or folder all give the same
// identity, two different files never do. Linux: the device and inode
// numbers; Windows: the volume serial number and the file index (its
// st_ino is always 0, so stat cannot serve there).
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    auto operator<=>(const FileIdentity&) const = default;
};

// The identity of the file or folder that `path` names, links followed. A
// path that does not exist or cannot be opened is an `io` error with the
// system's text.
Result<FileIdentity> file_identity(const std::filesystem::path& path);

}  // namespace ravo::platform
