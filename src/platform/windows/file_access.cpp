// support/file_access.h on Windows: wide paths, CreateFileW handles (not
// inheritable), the C runtime's stdio through _wfopen.
#include "support/file_access.h"

#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "platform/windows/win32.h"

namespace ravo::files {
namespace {

using platform::windows::last_error;
using platform::windows::narrow;
using platform::windows::UniqueHandle;
using platform::windows::widen;

// Others may read, write, rename or delete the file meanwhile, as on Linux.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE as_handle(const FileHandle& h) { return reinterpret_cast<HANDLE>(h.get()); }

FileHandle owning(HANDLE h) { return FileHandle(reinterpret_cast<std::intptr_t>(h)); }

}  // namespace

Result<FileStatus> file_status(const std::filesystem::path& path) {
    // No access right: only the metadata is read; backup semantics lets the
    // handle name a folder, and opening follows links as stat does.
    UniqueHandle file(
        ::CreateFileW(path.c_str(), 0, share_all, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) return std::unexpected(last_error());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info)) return std::unexpected(last_error());
    return FileStatus{static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow,
                      static_cast<std::int64_t>(static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32 |
                                                info.ftLastWriteTime.dwLowDateTime),
                      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0};
}

void FileHandle::reset() {
    if (valid()) ::CloseHandle(reinterpret_cast<HANDLE>(release()));
}

// Without backup semantics CreateFileW refuses a folder ("Access is denied.").
Result<InputFile> InputFile::open(const std::filesystem::path& path) {
    HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    return InputFile(owning(handle));
}

Result<std::size_t> InputFile::read(void* data, std::size_t size) {
    DWORD n = 0;
    const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    if (!::ReadFile(as_handle(handle_), data, chunk, &n, nullptr)) return std::unexpected(last_error());
    return n;
}

Result<std::uint64_t> InputFile::size() const {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(as_handle(handle_), &size)) return std::unexpected(last_error());
    return static_cast<std::uint64_t>(size.QuadPart);
}

Result<OutputFile> OutputFile::create(const std::filesystem::path& path) {
    HANDLE handle =
        ::CreateFileW(path.c_str(), GENERIC_WRITE, share_all, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    return OutputFile(owning(handle));
}

Result<void> OutputFile::write(const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        DWORD n = 0;
        if (!::WriteFile(as_handle(handle_), p, chunk, &n, nullptr)) return std::unexpected(last_error());
        p += n;
        size -= n;
    }
    return {};
}

Result<void> OutputFile::seek(std::uint64_t offset) {
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(offset);
    if (!::SetFilePointerEx(as_handle(handle_), to, nullptr, FILE_BEGIN)) return std::unexpected(last_error());
    return {};
}

Result<void> OutputFile::close() {
    if (!::CloseHandle(reinterpret_cast<HANDLE>(handle_.release()))) return std::unexpected(last_error());
    return {};
}

Result<StdioFile> open_stdio(const std::filesystem::path& path, const char* mode) {
    // "N": not inherited by child processes. The C runtime keeps the
    // system's own error code of a failed open in _doserrno.
    _doserrno = 0;
    errno = 0;
    StdioFile file(::_wfopen(path.c_str(), (widen(mode) + L"N").c_str()));
    if (file) return file;
    if (_doserrno != 0) return std::unexpected(platform::windows::os_error(_doserrno));
    return std::unexpected(io_error(errno != 0 ? errno : EIO));
}

Result<void> close_stdio(StdioFile file, bool /*sync*/) {
    if (!file) return {};
    std::FILE* raw = file.release();
    int error = std::fflush(raw) == 0 ? 0 : errno;
    if (std::fclose(raw) != 0 && error == 0) error = errno;
    if (error != 0) return std::unexpected(io_error(error));
    return {};
}

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(widen(text)); }

std::string narrow_name(const std::filesystem::path& path) { return narrow(path.native()); }

}  // namespace ravo::files
