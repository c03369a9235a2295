// The file primitives of support/files.h on Windows: wide paths throughout,
// the atomic write through a flushed temporary file and MoveFileExW.
#include "support/files.h"

#include <windows.h>

#include <algorithm>
#include <atomic>

#include "platform/windows/win32.h"
#include "support/files_testing.h"
#include "support/text.h"

namespace ravo::files {
namespace {

using platform::windows::last_error;
using platform::windows::UniqueHandle;

std::atomic<int> fail_countdown{-1};

// True when the injected failure hits this step; the step's error is then
// the system's I/O device error, read back through GetLastError.
bool injected() {
    int n = fail_countdown.load();
    if (n < 0) return false;
    if (n == 0) {
        fail_countdown = -1;
        ::SetLastError(ERROR_IO_DEVICE);
        return true;
    }
    fail_countdown = n - 1;
    return false;
}

// Others may read, write, rename or delete the file while we hold it, as on
// POSIX; only what this process does with the handle matters.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Without backup semantics CreateFileW refuses a folder ("Access is
// denied."), which is the error reading a folder gives here.
Result<std::string> read_all(const std::filesystem::path& path, std::uint64_t max_bytes) {
    if (injected()) return std::unexpected(last_error());
    UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return std::unexpected(last_error());
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.get(), &size)) return std::unexpected(last_error());
    std::string out;
    if (size.QuadPart > 0)
        out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size.QuadPart, max_bytes)));
    char buf[65536];
    while (true) {
        if (injected()) return std::unexpected(last_error());
        DWORD n = 0;
        if (!::ReadFile(file.get(), buf, sizeof buf, &n, nullptr)) return std::unexpected(last_error());
        if (n == 0) break;
        if (out.size() + n > max_bytes)
            return fail(ErrorKind::io, "file is larger than the allowed " + std::to_string(max_bytes) + " bytes");
        out.append(buf, n);
    }
    return out;
}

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

// A new file beside `path` that no one else has: "." + name + ".tmp-" + a
// number, created with CREATE_NEW so that an existing file is never reused.
Result<std::pair<UniqueHandle, std::filesystem::path>> create_temporary(const std::filesystem::path& path) {
    static std::atomic<unsigned long long> serial{0};
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    const unsigned long long base = (static_cast<unsigned long long>(::GetCurrentProcessId()) << 32) ^
                                    ::GetTickCount64();
    for (int attempt = 0;; ++attempt) {
        std::filesystem::path temporary =
            dir / (L"." + path.filename().native() + L".tmp-" + std::to_wstring(base + ++serial));
        UniqueHandle file(::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file.valid()) return std::pair{std::move(file), std::move(temporary)};
        if (::GetLastError() != ERROR_FILE_EXISTS || attempt == 100) return std::unexpected(last_error());
    }
}

}  // namespace

namespace testing {
void fail_step(int n) { fail_countdown = n; }
}  // namespace testing

Result<std::string> read_text(const std::filesystem::path& path) {
    auto bytes = read_all(path, UINT64_MAX);
    if (!bytes) return bytes;
    if (!text::is_valid_utf8(*bytes)) return fail(ErrorKind::io, "stream did not contain valid UTF-8");
    return bytes;
}

Result<std::vector<std::byte>> read_bytes(const std::filesystem::path& path, std::uint64_t max_bytes) {
    auto bytes = read_all(path, max_bytes);
    if (!bytes) return std::unexpected(bytes.error());
    auto* first = reinterpret_cast<const std::byte*>(bytes->data());
    return std::vector<std::byte>(first, first + bytes->size());
}

// `mode` has no meaning here: the new file takes the folder's inherited ACL,
// which below the user's profile is the user's own.
Result<void> write_atomic(const std::filesystem::path& path, std::string_view contents, std::filesystem::perms) {
    if (injected()) return std::unexpected(last_error());
    auto created = create_temporary(path);
    if (!created) return std::unexpected(created.error());
    auto& [file, temporary] = *created;
    auto discard = [&](AppError error) -> Result<void> {
        file.reset();
        ::DeleteFileW(temporary.c_str());
        return std::unexpected(std::move(error));
    };
    if (auto written = write_all(file.get(), contents); !written) return discard(written.error());
    if (injected() || !::FlushFileBuffers(file.get())) return discard(last_error());
    if (!::CloseHandle(file.release())) return discard(last_error());
    // Write-through: the call returns once the rename is on the disk too.
    if (injected() ||
        !::MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return discard(last_error());
    return {};
}

// A handle with append access only: each WriteFile lands whole at the end of
// the file, also when other processes append at the same time.
Result<void> append(const std::filesystem::path& path, std::string_view line) {
    if (injected()) return std::unexpected(last_error());
    UniqueHandle file(
        ::CreateFileW(path.c_str(), FILE_APPEND_DATA, share_all, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return std::unexpected(last_error());
    return write_all(file.get(), line);
}

Result<void> create_dirs(const std::filesystem::path& path) {
    if (injected()) return std::unexpected(last_error());
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return std::unexpected(platform::windows::os_error(ec));
    return {};
}

std::string path_text(const std::filesystem::path& path) { return platform::windows::narrow(path.native()); }

}  // namespace ravo::files
