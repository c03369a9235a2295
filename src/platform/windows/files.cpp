// The file primitives of support/files.h on Windows: wide paths throughout,
// the atomic write through a flushed temporary file and MoveFileExW.
#include "support/files.h"

#include <windows.h>

#include <algorithm>
#include <random>

#include "platform/windows/win32.h"
#include "support/files_shared.h"

namespace ravo::files {
namespace {

using platform::windows::last_error;
using platform::windows::UniqueHandle;

using detail::not_regular;
using detail::too_large;

// True when the injected failure hits this step; the step's error is then
// the system's I/O device error, read back through GetLastError.
bool injected() {
    if (!detail::injected_step()) return false;
    ::SetLastError(ERROR_IO_DEVICE);
    return true;
}

// Others may read, write, rename or delete the file while we hold it, as on
// POSIX; only what this process does with the handle matters.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Result<void> write_all(HANDLE file, std::string_view data) {
    while (!data.empty()) {
        if (injected()) return std::unexpected(last_error());
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 20));
        DWORD n = 0;
        if (!::WriteFile(file, data.data(), chunk, &n, nullptr)) return std::unexpected(last_error());
        data.remove_prefix(n);
    }
    return {};
}

// Temporaries of write_atomic: ".<name>.tmp-" and six letters or digits.
std::wstring temp_prefix(const std::filesystem::path& path) { return L"." + path.filename().native() + L".tmp-"; }
constexpr std::size_t temp_suffix_size = 6;

// A new temporary for `path`, created with CREATE_NEW so that an existing
// file is never reused. Its writer keeps it open, sharing only delete (so
// that it can be renamed while open): that open handle is what
// remove_stale_temporaries tells a write in progress by.
Result<std::pair<UniqueHandle, std::filesystem::path>> create_temporary(const std::filesystem::path& dir,
                                                                        const std::filesystem::path& path) {
    static constexpr std::wstring_view letters = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0;; ++attempt) {
        std::wstring name = temp_prefix(path);
        for (std::size_t i = 0; i < temp_suffix_size; ++i) name += letters[random() % letters.size()];
        std::filesystem::path temporary = dir / name;
        if (injected()) return std::unexpected(last_error());
        UniqueHandle file(::CreateFileW(temporary.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file.valid()) return std::pair{std::move(file), std::move(temporary)};
        if (::GetLastError() != ERROR_FILE_EXISTS || attempt == 100) return std::unexpected(last_error());
    }
}

// Removes the temporaries of `path` left by writes that died before their
// rename (a kill, a power cut). One that its writer still holds open cannot
// be opened without sharing and is kept. Failures are ignored: this is
// housekeeping.
void remove_stale_temporaries(const std::filesystem::path& dir, const std::filesystem::path& path) {
    const std::wstring prefix = temp_prefix(path);
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::wstring name = it->path().filename().native();
        if (name.size() != prefix.size() + temp_suffix_size || name.compare(0, prefix.size(), prefix) != 0) continue;
        // The link itself, never what it points to; a folder is left alone.
        UniqueHandle file(::CreateFileW(it->path().c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!file.valid()) continue;
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(file.get(), &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            continue;
        FILE_DISPOSITION_INFO dispose{TRUE};
        ::SetFileInformationByHandle(file.get(), FileDispositionInfo, &dispose, sizeof dispose);
    }
}

// Windows refuses to replace a file that anyone has open, even sharing
// delete: another writer of the same file has it for a moment after its own
// rename, and so may a reader or a virus scanner. Those let go soon, so the
// replacement is tried again for up to about two seconds.
bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    for (int attempt = 0;; ++attempt) {
        if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
        const DWORD code = ::GetLastError();
        if ((code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) || attempt == 45) {
            ::SetLastError(code);
            return false;
        }
        ::Sleep(std::min(1u << std::min(attempt, 6), 50u));
    }
}

}  // namespace

// Without backup semantics CreateFileW refuses a folder ("Access is
// denied."), which is the error reading a folder gives here. Opening a
// device or a pipe does not wait, and anything but a disk file is refused
// before the first read.
Result<std::string> detail::read_all(const std::filesystem::path& path, std::uint64_t max_bytes) {
    if (injected()) return std::unexpected(last_error());
    UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return std::unexpected(last_error());
    if (::GetFileType(file.get()) != FILE_TYPE_DISK) return std::unexpected(not_regular(path));
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.get(), &size)) return std::unexpected(last_error());
    if (static_cast<std::uint64_t>(size.QuadPart) > max_bytes) return std::unexpected(too_large(max_bytes));
    std::string out;
    out.reserve(static_cast<std::size_t>(size.QuadPart));
    char buf[65536];
    while (true) {
        if (injected()) return std::unexpected(last_error());
        DWORD n = 0;
        if (!::ReadFile(file.get(), buf, sizeof buf, &n, nullptr)) return std::unexpected(last_error());
        if (n == 0) break;
        // The file may grow while it is read.
        if (out.size() + n > max_bytes) return std::unexpected(too_large(max_bytes));
        out.append(buf, n);
    }
    return out;
}

// `mode` has no meaning here: the new file takes the folder's inherited ACL,
// which below the user's profile is the user's own.
Result<void> write_atomic(const std::filesystem::path& path, std::string_view contents, std::filesystem::perms) {
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    // Before the new temporary exists, so it is never a candidate, and so
    // that leftovers give back their space before a write that may need it.
    remove_stale_temporaries(dir, path);
    auto created = create_temporary(dir, path);
    if (!created) return std::unexpected(created.error());
    auto& [file, temporary] = *created;
    auto discard = [&](AppError error) -> Result<void> {
        file.reset();
        ::DeleteFileW(temporary.c_str());
        return std::unexpected(std::move(error));
    };
    if (auto written = write_all(file.get(), contents); !written) return discard(written.error());
    if (injected() || !::FlushFileBuffers(file.get())) return discard(last_error());
    // Renamed while still open, so that the temporary is never without its
    // writer's handle while it has its name. Write-through: the call returns
    // once the rename is on the disk too.
    if (injected() || !replace_file(temporary, path)) return discard(last_error());
    file.reset();  // flushed and in place: a failing close loses nothing
    return {};
}

// A handle with append access only: each WriteFile lands whole at the end of
// the file, also when other processes append at the same time. As for
// reading, only a disk file is written.
Result<void> append(const std::filesystem::path& path, std::string_view line) {
    if (injected()) return std::unexpected(last_error());
    UniqueHandle file(
        ::CreateFileW(path.c_str(), FILE_APPEND_DATA, share_all, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return std::unexpected(last_error());
    if (::GetFileType(file.get()) != FILE_TYPE_DISK) return std::unexpected(not_regular(path));
    return write_all(file.get(), line);
}

Result<void> create_dirs(const std::filesystem::path& path) {
    if (injected()) return std::unexpected(last_error());
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return std::unexpected(io_error(ec));
    return {};
}

std::string path_text(const std::filesystem::path& path) { return platform::windows::narrow(path.native()); }

}  // namespace ravo::files
