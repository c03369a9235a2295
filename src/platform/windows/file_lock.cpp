#include "platform/file_lock.h"

#include <windows.h>

#include <utility>

#include "platform/windows/win32.h"

namespace ravo::platform {
namespace {

HANDLE as_handle(const files::FileHandle& h) { return reinterpret_cast<HANDLE>(h.get()); }

}  // namespace

Result<FileLock> FileLock::acquire(const std::filesystem::path& path) {
    // Others may open, rename or delete the file meanwhile, as on Linux;
    // only the byte-range lock excludes.
    HANDLE raw = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (raw == INVALID_HANDLE_VALUE) return std::unexpected(windows::last_error());
    files::FileHandle handle(reinterpret_cast<std::intptr_t>(raw));
    // The whole file, however long it ever gets: the lock is on a range of
    // offsets, not on bytes that exist.
    OVERLAPPED whole{};
    if (!::LockFileEx(raw, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole))
        return std::unexpected(windows::last_error());
    return FileLock(std::move(handle));
}

// Unlocked before the close: the system releases a closed handle's locks
// only when it gets round to it.
void FileLock::release() {
    if (!handle_.valid()) return;
    OVERLAPPED whole{};
    ::UnlockFileEx(as_handle(handle_), 0, MAXDWORD, MAXDWORD, &whole);
    handle_.reset();
}

}  // namespace ravo::platform
