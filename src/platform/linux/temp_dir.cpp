#include "platform/temp_dir.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/linux/unique_fd.h"
#include "support/files.h"

namespace ravo::platform {

Result<std::filesystem::path> user_temp_dir() {
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) return std::unexpected(io_error(ec.value()));
    base = std::filesystem::absolute(base, ec);
    if (ec) return std::unexpected(io_error(ec.value()));

    const uid_t uid = ::geteuid();
    auto dir = base / fmt::format("ravo-{}", uid);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(io_error(errno));

    // The name may have been taken by someone else first: check what is
    // there through a descriptor, so the checks and the chmod apply to the
    // very folder we looked at, and a symlink is never followed.
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ELOOP || errno == ENOTDIR)
            return fail(ErrorKind::io,
                        fmt::format("temporary folder {} is not a real folder", files::path_text(dir)));
        return std::unexpected(io_error(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error(errno));
    if (st.st_uid != uid)
        return fail(ErrorKind::io,
                    fmt::format("temporary folder {} belongs to another user", files::path_text(dir)));
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return std::unexpected(io_error(errno));
    return dir;
}

}  // namespace ravo::platform
