#include "support/files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/files_testing.h"
#include "support/text.h"

namespace ravo::files {
namespace {

std::atomic<int> fail_countdown{-1};

// True when the injected failure hits this step.
bool injected() {
    int n = fail_countdown.load();
    if (n < 0) return false;
    if (n == 0) {
        fail_countdown = -1;
        errno = EIO;
        return true;
    }
    fail_countdown = n - 1;
    return false;
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

Result<std::string> read_all(const std::filesystem::path& path, std::uint64_t max_bytes) {
    if (injected()) return std::unexpected(io_error(errno));
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(io_error(errno));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error(errno));
    if (S_ISDIR(st.st_mode)) return std::unexpected(io_error(EISDIR));
    std::string out;
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(st.st_size, max_bytes)));
    char buf[65536];
    while (true) {
        if (injected()) return std::unexpected(io_error(errno));
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(io_error(errno));
        }
        if (n == 0) break;
        if (out.size() + static_cast<std::size_t>(n) > max_bytes)
            return std::unexpected(AppError{ErrorKind::io, "file is larger than the allowed " + std::to_string(max_bytes) + " bytes"});
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

Result<void> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        if (injected()) return std::unexpected(io_error(errno));
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(io_error(errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

namespace testing {
void fail_step(int n) { fail_countdown = n; }
}  // namespace testing

Result<std::string> read_text(const std::filesystem::path& path) {
    auto bytes = read_all(path, UINT64_MAX);
    if (!bytes) return bytes;
    if (!text::is_valid_utf8(*bytes)) return std::unexpected(AppError{ErrorKind::io, "stream did not contain valid UTF-8"});
    return bytes;
}

Result<std::vector<std::byte>> read_bytes(const std::filesystem::path& path, std::uint64_t max_bytes) {
    auto bytes = read_all(path, max_bytes);
    if (!bytes) return std::unexpected(bytes.error());
    auto* first = reinterpret_cast<const std::byte*>(bytes->data());
    return std::vector<std::byte>(first, first + bytes->size());
}

Result<void> write_atomic(const std::filesystem::path& path, std::string_view contents, std::filesystem::perms mode) {
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    if (injected()) return std::unexpected(io_error(errno));
    Fd fd(::mkstemp(tmpl.data()));
    if (fd.get() < 0) return std::unexpected(io_error(errno));
    auto fail = [&](int err) -> Result<void> {
        ::unlink(tmpl.c_str());
        return std::unexpected(io_error(err));
    };
    if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return fail(errno);
    if (auto r = write_all(fd.get(), contents); !r) {
        ::unlink(tmpl.c_str());
        return r;
    }
    if (injected() || ::fsync(fd.get()) != 0) return fail(errno);
    if (::close(fd.release()) != 0) return fail(errno);
    if (injected() || ::rename(tmpl.c_str(), path.c_str()) != 0) return fail(errno);
    // Make the rename itself durable; a failure here no longer loses data.
    Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.get() >= 0) ::fsync(dfd.get());
    return {};
}

Result<void> append(const std::filesystem::path& path, std::string_view line) {
    if (injected()) return std::unexpected(io_error(errno));
    Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (fd.get() < 0) return std::unexpected(io_error(errno));
    return write_all(fd.get(), line);
}

Result<void> create_dirs(const std::filesystem::path& path) {
    if (injected()) return std::unexpected(io_error(errno));
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return std::unexpected(io_error(ec.value()));
    return {};
}

std::string path_text(const std::filesystem::path& path) { return text::utf8_lossy(path.native()); }

}  // namespace ravo::files
