#include "platform/windows/win32.h"

#include <windows.h>

namespace ravo::platform::windows {

std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int size = static_cast<int>(utf8.size());
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), length);
    return out;
}

namespace {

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

std::string narrow(std::wstring_view utf16) { return to_utf8(utf16, 0).value_or(std::string()); }

std::optional<std::string> narrow_exact(std::wstring_view utf16) { return to_utf8(utf16, WC_ERR_INVALID_CHARS); }

std::string os_error_text(unsigned long code) {
    wchar_t* buffer = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
        reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = length ? narrow(std::wstring_view(buffer, length)) : std::string("Unknown error");
    if (buffer) ::LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text + " (os error " + std::to_string(code) + ")";
}

AppError os_error(unsigned long code) { return AppError{ErrorKind::io, os_error_text(code)}; }

AppError last_error() { return os_error(::GetLastError()); }

AppError os_error(const std::error_code& ec) {
    if (ec.category() == std::system_category()) return os_error(static_cast<unsigned long>(ec.value()));
    return io_error(ec.value());
}

UniqueHandle& UniqueHandle::operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

bool UniqueHandle::valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }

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
