#include "support/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/file_access.h"
#include "support/files_shared.h"
#include "support/text.h"

namespace ravo::files {
namespace {

using detail::injected_step;
using detail::not_regular;
using detail::too_large;

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = other.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

Result<void> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        if (injected_step()) return std::unexpected(io_error(errno));
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(io_error(errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Temporaries of write_atomic: ".<name>.tmp-" and mkstemp's six characters.
std::string temp_prefix(const std::filesystem::path& path) { return "." + path.filename().string() + ".tmp-"; }
constexpr std::size_t temp_suffix_size = 6;

// Whether `path` still names the file open as `fd`.
bool names_open_file(const std::string& path, int fd) {
    struct stat by_path{}, by_fd{};
    return ::stat(path.c_str(), &by_path) == 0 && ::fstat(fd, &by_fd) == 0 && by_path.st_dev == by_fd.st_dev &&
           by_path.st_ino == by_fd.st_ino;
}

// A new temporary for `path`, created and locked. The writer holds the lock
// until the rename, which is how remove_stale_temporaries tells a write in
// progress (in this process or another) from one that was killed. The lock
// is taken only after the file exists, so a sweep may remove the file in
// between; it is then made again.
Result<std::pair<Fd, std::string>> make_locked_temp(const std::filesystem::path& dir,
                                                    const std::filesystem::path& path) {
    for (int attempt = 0;; ++attempt) {
        std::string name = (dir / (temp_prefix(path) + std::string(temp_suffix_size, 'X'))).string();
        if (injected_step()) return std::unexpected(io_error(errno));
        Fd fd(::mkstemp(name.data()));
        if (fd.get() < 0) return std::unexpected(io_error(errno));
        int locked;
        do locked = ::flock(fd.get(), LOCK_EX);
        while (locked != 0 && errno == EINTR);
        if (locked != 0) {
            int err = errno;
            ::unlink(name.c_str());
            return std::unexpected(io_error(err));
        }
        if (names_open_file(name, fd.get())) return std::pair<Fd, std::string>{std::move(fd), std::move(name)};
        if (attempt == 3) return std::unexpected(io_error(EEXIST));
    }
}

// Removes the temporaries of `path` left by writes that died before their
// rename (a kill, a power cut). One whose lock is held belongs to a write
// still running and is kept. Failures are ignored: this is housekeeping.
void remove_stale_temporaries(const std::filesystem::path& dir, const std::filesystem::path& path) {
    const std::string prefix = temp_prefix(path);
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() != prefix.size() + temp_suffix_size || name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string full = it->path().string();
        Fd fd(::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY));
        if (fd.get() < 0) continue;
        struct stat st{};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        if (names_open_file(full, fd.get())) ::unlink(full.c_str());
    }
}

}  // namespace

// InputFile's open never waits and refuses anything but a regular file, so
// neither a FIFO nor a link to a device such as /dev/zero can hang or flood us.
Result<std::string> detail::read_all(const std::filesystem::path& path, std::uint64_t max_bytes) {
    if (injected_step()) return std::unexpected(io_error(errno));
    auto file = InputFile::open(path);
    if (!file) return std::unexpected(file.error());
    auto size = file->size();
    if (!size) return std::unexpected(size.error());
    if (*size > max_bytes) return std::unexpected(too_large(max_bytes));
    std::string out;
    out.reserve(static_cast<std::size_t>(*size));
    char buf[65536];
    while (true) {
        if (injected_step()) return std::unexpected(io_error(errno));
        auto n = file->read(buf, sizeof buf);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        // The file may grow while it is read.
        if (out.size() + *n > max_bytes) return std::unexpected(too_large(max_bytes));
        out.append(buf, *n);
    }
    return out;
}

namespace {

// How a synced temporary takes the name of the file it was written for.
enum class Placing : unsigned char { replace, create };

// The one writer behind write_atomic and write_new: the contents go to a
// locked temporary beside `path`, synced, then take the name. On failure
// the old file is intact and the temporary gone.
Result<void> write_through_temporary(const std::filesystem::path& path, std::string_view contents,
                                     std::filesystem::perms mode, Placing placing) {
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    // Before the new temporary exists, so it is never a candidate, and so
    // that leftovers give back their space before a write that may need it.
    remove_stale_temporaries(dir, path);
    auto temp = make_locked_temp(dir, path);
    if (!temp) return std::unexpected(temp.error());
    auto& [fd, tmpl] = *temp;
    auto fail = [&](int err) -> Result<void> {
        ::unlink(tmpl.c_str());
        return std::unexpected(io_error(err));
    };
    if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return fail(errno);
    if (auto r = write_all(fd.get(), contents); !r) {
        ::unlink(tmpl.c_str());
        return r;
    }
    if (injected_step() || ::fsync(fd.get()) != 0) return fail(errno);
    // Both come before the close, so the lock covers the temporary for as
    // long as it has its name. link(2), unlike rename(2), never replaces a
    // file; the temporary's own name then goes.
    if (placing == Placing::replace) {
        if (injected_step() || ::rename(tmpl.c_str(), path.c_str()) != 0) return fail(errno);
    } else {
        if (injected_step() || ::link(tmpl.c_str(), path.c_str()) != 0) return fail(errno);
        ::unlink(tmpl.c_str());
    }
    fd = Fd();  // synced and in place: a failing close loses nothing
    // Make the new name itself durable; a failure here no longer loses data.
    Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.get() >= 0) ::fsync(dfd.get());
    return {};
}

}  // namespace

Result<void> write_atomic(const std::filesystem::path& path, std::string_view contents, std::filesystem::perms mode) {
    return write_through_temporary(path, contents, mode, Placing::replace);
}

Result<void> write_new(const std::filesystem::path& path, std::string_view contents, std::filesystem::perms mode) {
    return write_through_temporary(path, contents, mode, Placing::create);
}

void remove_stale_temporaries(const std::filesystem::path& path) {
    std::filesystem::path dir = path.parent_path();
    remove_stale_temporaries(dir.empty() ? std::filesystem::path(".") : dir, path);
}

Result<void> append(const std::filesystem::path& path, std::string_view line) {
    if (injected_step()) return std::unexpected(io_error(errno));
    // As for reading: a FIFO without a reader fails the open at once
    // (ENXIO) instead of waiting for one, and only a regular file is written.
    Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644));
    if (fd.get() < 0) return std::unexpected(io_error(errno));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular(path));
    return write_all(fd.get(), line);
}

Result<void> create_dirs(const std::filesystem::path& path) {
    if (injected_step()) return std::unexpected(io_error(errno));
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return std::unexpected(io_error(ec));
    return {};
}

std::string path_text(const std::filesystem::path& path) { return text::utf8_lossy(path.native()); }

}  // namespace ravo::files
