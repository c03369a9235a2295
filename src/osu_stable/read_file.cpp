#include "osu_stable/read_file.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ravo::osu_stable {
namespace {

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Result<std::vector<std::byte>> read_whole_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    FdCloser fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (fd.fd < 0) return std::unexpected(io_error(errno));
    struct stat st{};
    if (::fstat(fd.fd, &st) != 0) return std::unexpected(io_error(errno));
    if (S_ISDIR(st.st_mode)) return std::unexpected(io_error(EISDIR));

    const auto too_large = [&] {
        return AppError{ErrorKind::io, "file is larger than the allowed " + std::to_string(max_bytes) + " bytes"};
    };
    std::uint64_t expected = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (expected > max_bytes) return std::unexpected(too_large());

    // One byte more than the metadata says, so the end is seen without a
    // second allocation when the size is right.
    std::vector<std::byte> out(static_cast<std::size_t>(expected) + 1);
    std::size_t used = 0;
    for (;;) {
        if (used == out.size()) {
            if (out.size() > max_bytes) return std::unexpected(too_large());
            out.resize(std::min<std::uint64_t>(max_bytes + 1, out.size() * 2 + 65536));
        }
        ssize_t n = ::read(fd.fd, out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(io_error(errno));
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    if (used > max_bytes) return std::unexpected(too_large());
    out.resize(used);
    return out;
}

}  // namespace ravo::osu_stable
