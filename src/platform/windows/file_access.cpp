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

// GetFileAttributesW gives the link's own attributes, never its target's.
// The reparse tag tells a name surrogate (a symbolic link, a junction) from
// a reparse point that holds its own data; where no tag can be read (Wine
// marks a Unix link to a folder with the attribute alone), the attribute
// decides.
Result<EntryKind> entry_kind(const std::filesystem::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(last_error());
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        UniqueHandle file(::CreateFileW(path.c_str(), 0, share_all, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        FILE_ATTRIBUTE_TAG_INFO tag{};
        const bool tagged = file.valid() &&
                            ::GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof tag) &&
                            (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && tag.ReparseTag != 0;
        if (!tagged || IsReparseTagNameSurrogate(tag.ReparseTag)) return EntryKind::link;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::directory;
    return (attributes & FILE_ATTRIBUTE_DEVICE) ? EntryKind::other : EntryKind::regular;
}

// Opening follows every link and junction on the way; the handle then
// knows the file's one final name. Backup semantics lets it name a folder.
Result<std::filesystem::path> final_path(const std::filesystem::path& path) {
    UniqueHandle file(
        ::CreateFileW(path.c_str(), 0, share_all, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) return std::unexpected(last_error());
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetFinalPathNameByHandleW(file.get(), name.data(), static_cast<DWORD>(name.size()),
                                                         FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) return std::unexpected(last_error());
        // Too small a buffer: the length asked for counts the final null.
        if (length < name.size()) {
            name.resize(length);
            return std::filesystem::path(std::move(name));
        }
        name.resize(length);
    }
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    const std::wstring& x = a.native();
    const std::wstring& y = b.native();
    return ::CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(), static_cast<int>(y.size()), TRUE) ==
           CSTR_EQUAL;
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

Result<void> OutputFile::sync() {
    if (!::FlushFileBuffers(as_handle(handle_))) return std::unexpected(last_error());
    return {};
}

void OutputFile::start_writeback(std::uint64_t, std::uint64_t) {}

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

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(widen(text)); }

std::string narrow_name(const std::filesystem::path& path) { return narrow(path.native()); }

}  // namespace ravo::files
