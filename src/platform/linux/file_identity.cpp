/*
 * Identifies a file by the device and inode numbers from stat; stat follows symlinks, so a link
 * and its target compare equal.
 */
#include "platform/file_identity.h"

#include <cerrno>
#include <sys/stat.h>

namespace ravo::platform {

Result<FileIdentity> file_identity(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(io_error(errno));
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace ravo::platform
