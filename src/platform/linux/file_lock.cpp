#include "platform/file_lock.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/files.h"

namespace ravo::platform {

Result<FileLock> FileLock::acquire(const std::filesystem::path& path) {
    // O_NONBLOCK: a FIFO planted at the path must not hang the open.
    files::FileHandle handle(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600));
    if (!handle.valid()) return std::unexpected(io_error(errno));
    const int fd = static_cast<int>(handle.get());
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(io_error(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(AppError{ErrorKind::io, "not a regular file: " + files::path_text(path)});
    int locked;
    do locked = ::flock(fd, LOCK_EX);
    while (locked != 0 && errno == EINTR);
    if (locked != 0) return std::unexpected(io_error(errno));
    return FileLock(std::move(handle));
}

// Closing the descriptor drops the flock.
void FileLock::release() { handle_.reset(); }

}  // namespace ravo::platform
