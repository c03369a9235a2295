#include "platform/private_dir.h"

#include <cerrno>
#include <sys/stat.h>

#include "support/files.h"

namespace ravo::platform {

Result<void> create_private_dir(const std::filesystem::path& dir) {
    // Parents first with the default mode; `dir` itself is made 0700 by
    // mkdir, so it is never open to others, not even for a moment.
    if (auto parent = dir.parent_path(); !parent.empty() && parent != dir) {
        if (auto made = files::create_dirs(parent); !made) return made;
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(io_error(errno));
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return std::unexpected(io_error(errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(io_error(EEXIST));
    if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return std::unexpected(io_error(errno));
    return {};
}

}  // namespace ravo::platform
