/*
 * Converts text between UTF-8 and UTF-16 through the Win32 code page calls, turns Win32 error
 * codes into the system's message text with an "(os error N)" suffix and wraps that as `io`
 * errors, and owns a kernel handle in UniqueHandle. The errno and std::error_code overloads of
 * io_error_text reuse os_error_text by mapping errno values to a Win32 code first, so that most
 * file errors read alike whichever layer reports them.
 */
#include "platform/windows/win32.h"

#include <windows.h>

#include <cerrno>
#include <cstring>

namespace ravo::platform::windows {

std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int size = static_cast<int>(utf8.size());
    // The first call, with no output buffer, only measures the result in UTF-16 units; the second
    // fills a string of exactly that size. The explicit input size means no terminating null is
    // counted or written.
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), length);
    return out;
}

namespace {

// Shared by narrow and narrow_exact, which differ only in `flags`. With WC_ERR_INVALID_CHARS an
// unpaired surrogate makes the measuring call return 0, which becomes none here.
std::optional<std::string> to_utf8(std::wstring_view utf16, DWORD flags) {
    if (utf16.empty()) return std::string();
    const int size = static_cast<int>(utf16.size());
    const int length = ::WideCharToMultiByte(CP_UTF8, flags, utf16.data(), size, nullptr, 0, nullptr, nullptr);
    if (length == 0) return std::nullopt;
    std::string out(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, flags, utf16.data(), size, out.data(), length, nullptr, nullptr);
    return out;
}

}  // namespace

// Any conversion failure becomes an empty string.
std::string narrow(std::wstring_view utf16) { return to_utf8(utf16, 0).value_or(std::string()); }

std::optional<std::string> narrow_exact(std::wstring_view utf16) { return to_utf8(utf16, WC_ERR_INVALID_CHARS); }

std::string os_error_text(unsigned long code) {
    wchar_t* buffer = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and writes its address
    // through `&buffer`, hence the cast. IGNORE_INSERTS keeps placeholders such as %1 literal,
    // since no arguments are passed.
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
        reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = length ? narrow(std::wstring_view(buffer, length)) : std::string("Unknown error");
    // The system-allocated buffer is freed once narrowed. System messages end in CR LF, which the
    // next loop trims together with spaces before the suffix is added.
    if (buffer) ::LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text + " (os error " + std::to_string(code) + ")";
}

AppError os_error(unsigned long code) { return AppError{ErrorKind::io, os_error_text(code)}; }

AppError last_error() { return os_error(::GetLastError()); }


UniqueHandle& UniqueHandle::operator=(UniqueHandle&& other) noexcept {
    // The self-move guard keeps reset from closing the handle it is about to take back; otherwise
    // the current handle is closed and the other one's adopted.
    if (this != &other) reset(other.release());
    return *this;
}

bool UniqueHandle::valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }

// Hands the handle over without closing it; the caller then owns it.
void* UniqueHandle::release() {
    void* handle = handle_;
    handle_ = nullptr;
    return handle;
}

void UniqueHandle::reset(void* handle) {
    if (valid()) ::CloseHandle(handle_);
    handle_ = handle;
}

}  // namespace ravo::platform::windows

namespace ravo {
namespace {

// The Win32 error that the C runtime turns into each errno it sets for a
// failed file operation (the most common one where several map to one).
unsigned long win32_counterpart(int errno_value) {
    // ERROR_SUCCESS serves as "no counterpart", which sends io_error_text to strerror instead.
    switch (errno_value) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case EACCES: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTDIR: return ERROR_DIRECTORY;
    case EISDIR: return ERROR_ACCESS_DENIED;  // what opening a folder as a file gives
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOSPC: return ERROR_DISK_FULL;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EBUSY: return ERROR_BUSY;
    case EIO: return ERROR_IO_DEVICE;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    default: return ERROR_SUCCESS;
    }
}

}  // namespace

// For ENOENT this yields the system's text for ERROR_FILE_NOT_FOUND followed by " (os error 2)";
// an unmapped errno gives strerror's text followed by " (errno N)".
std::string io_error_text(int errno_value) {
    if (const unsigned long code = win32_counterpart(errno_value); code != ERROR_SUCCESS)
        return platform::windows::os_error_text(code);
    return std::string(std::strerror(errno_value)) + " (errno " + std::to_string(errno_value) + ")";
}

// Values of system_category are taken as Win32 codes and values of generic_category as errno
// values; any other category supplies its own message.
std::string io_error_text(const std::error_code& ec) {
    if (ec.category() == std::system_category())
        return platform::windows::os_error_text(static_cast<unsigned long>(ec.value()));
    if (ec.category() == std::generic_category()) return io_error_text(ec.value());
    return ec.message();
}

}  // namespace ravo
