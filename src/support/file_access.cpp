/*
 * Provides the POSIX side of file access. Files are inspected with stat and lstat, and raw
 * descriptors are wrapped in FileHandle for InputFile and OutputFile. Every descriptor and stdio
 * stream is opened close-on-exec. Failures become io errors carrying errno. Paths pass to the OS
 * as their native bytes, so the UTF-8 and narrow-name conversions leave them unchanged.
 */
#include "support/file_access.h"

#include <cerrno>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/files_shared.h"

namespace ravo::files {

// stat follows links. modified is seconds times 10^9 plus nanoseconds: 2 s and 5 ns gives
// 2000000005.
Result<FileStatus> file_status(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(io_error(errno));
    return FileStatus{static_cast<std::uint64_t>(st.st_size),
                      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                      S_ISDIR(st.st_mode)};
}

Result<EntryKind> entry_kind(const std::filesystem::path& path) {
    struct stat st {};
    // lstat reports the link itself; FIFOs, sockets and devices all fall through to other.
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(io_error(errno));
    if (S_ISLNK(st.st_mode)) return EntryKind::link;
    if (S_ISDIR(st.st_mode)) return EntryKind::directory;
    return S_ISREG(st.st_mode) ? EntryKind::regular : EntryKind::other;
}

Result<std::filesystem::path> final_path(const std::filesystem::path& path) {
    std::error_code ec;
    // canonical fails on a missing path, which becomes the io error.
    std::filesystem::path out = std::filesystem::canonical(path, ec);
    if (ec) return std::unexpected(io_error(ec));
    return out;
}

// A plain path comparison: no links are resolved and no case is folded.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) { return a == b; }

namespace {

// The descriptor is kept in the handle's intptr_t and narrowed back to int here.
int fd_of(const FileHandle& handle) { return static_cast<int>(handle.get()); }

}  // namespace

void FileHandle::reset() {
    // release empties the handle before the close, so it never holds a closed number.
    if (valid()) ::close(static_cast<int>(release()));
}

// The open never waits: O_NONBLOCK lets a FIFO open with no writer, and
// what was opened is checked, not what the path named a moment before, so
// a FIFO or a device swapped in after a caller's own checks is refused
// before the first read. O_NONBLOCK means nothing to a regular file's reads.
Result<InputFile> InputFile::open(const std::filesystem::path& path) {
    FileHandle handle(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!handle.valid()) return std::unexpected(io_error(errno));
    struct stat st {};
    if (::fstat(fd_of(handle), &st) != 0) return std::unexpected(io_error(errno));
    // A folder gets EISDIR so its message is the system's; every other non-regular kind gets the
    // not_regular error.
    if (S_ISDIR(st.st_mode)) return std::unexpected(io_error(EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected(detail::not_regular(path));
    return InputFile(std::move(handle));
}

Result<std::size_t> InputFile::read(void* data, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(fd_of(handle_), data, size);
        // 0 means end of file; an interrupted read (EINTR) is retried and any other error is
        // returned.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(io_error(errno));
    }
}

Result<std::uint64_t> InputFile::size() const {
    struct stat st {};
    if (::fstat(fd_of(handle_), &st) != 0) return std::unexpected(io_error(errno));
    return static_cast<std::uint64_t>(st.st_size);
}

Result<OutputFile> OutputFile::create(const std::filesystem::path& path) {
    // An existing file is emptied; 0666 is then narrowed by the process umask.
    FileHandle handle(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!handle.valid()) return std::unexpected(io_error(errno));
    return OutputFile(std::move(handle));
}

Result<void> OutputFile::write(const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    // Partial writes are continued: of 100 bytes, a write of 60 moves p on 60 and leaves 40.
    while (size > 0) {
        ssize_t n = ::write(fd_of(handle_), p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(io_error(errno));
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

Result<void> OutputFile::sync() {
    if (::fsync(fd_of(handle_)) != 0) return std::unexpected(io_error(errno));
    return {};
}

void OutputFile::start_writeback(std::uint64_t offset, std::uint64_t length) {
    (void)::sync_file_range(fd_of(handle_), static_cast<off64_t>(offset), static_cast<off64_t>(length),
                            SYNC_FILE_RANGE_WRITE);
}

Result<void> OutputFile::seek(std::uint64_t offset) {
    if (::lseek(fd_of(handle_), static_cast<off_t>(offset), SEEK_SET) < 0)
        return std::unexpected(io_error(errno));
    return {};
}

Result<void> OutputFile::close() {
    // After this the handle is empty even if the close fails, so the destructor never closes the
    // number a second time.
    if (::close(static_cast<int>(handle_.release())) != 0) return std::unexpected(io_error(errno));
    return {};
}

Result<StdioFile> open_stdio(const std::filesystem::path& path, const char* mode) {
    // "e": O_CLOEXEC, so no child process inherits the descriptor.
    errno = 0;
    // The "e" is appended to the caller's mode: "rb" becomes "rbe".
    StdioFile file(std::fopen(path.c_str(), (std::string(mode) + "e").c_str()));
    // fopen may fail without setting errno, so errno is cleared first and EIO stands in when it is
    // still 0.
    if (!file) return std::unexpected(io_error(errno != 0 ? errno : EIO));
    return file;
}

// On Linux a path holds bytes, so the UTF-8 text is used as it is.
std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(text); }

std::string narrow_name(const std::filesystem::path& path) { return path.native(); }

}  // namespace ravo::files
