#include "support/file_access.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ravo::files {

Result<FileStatus> file_status(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(io_error(errno));
    return FileStatus{static_cast<std::uint64_t>(st.st_size),
                      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                      S_ISDIR(st.st_mode)};
}

Result<InputFile> InputFile::open(const std::filesystem::path& path) {
    InputFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.handle_ < 0) return std::unexpected(io_error(errno));
    struct stat st {};
    if (::fstat(static_cast<int>(file.handle_), &st) != 0) return std::unexpected(io_error(errno));
    if (S_ISDIR(st.st_mode)) return std::unexpected(io_error(EISDIR));
    return file;
}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
    if (this != &other) {
        if (handle_ >= 0) ::close(static_cast<int>(handle_));
        handle_ = other.handle_;
        other.handle_ = closed;
    }
    return *this;
}

InputFile::~InputFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Result<std::size_t> InputFile::read(void* data, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(static_cast<int>(handle_), data, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(io_error(errno));
    }
}

Result<std::uint64_t> InputFile::size() const {
    struct stat st {};
    if (::fstat(static_cast<int>(handle_), &st) != 0) return std::unexpected(io_error(errno));
    return static_cast<std::uint64_t>(st.st_size);
}

Result<StdioFile> open_stdio(const std::filesystem::path& path, const char* mode) {
    // "e": O_CLOEXEC, so no child process inherits the descriptor.
    errno = 0;
    StdioFile file(std::fopen(path.c_str(), (std::string(mode) + "e").c_str()));
    if (!file) return std::unexpected(io_error(errno != 0 ? errno : EIO));
    return file;
}

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(text); }

std::string narrow_name(const std::filesystem::path& path) { return path.native(); }

}  // namespace ravo::files
