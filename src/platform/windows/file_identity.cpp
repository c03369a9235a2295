#include "platform/file_identity.h"

#include <windows.h>

#include "platform/windows/win32.h"

namespace ravo::platform {

Result<FileIdentity> file_identity(const std::filesystem::path& path) {
    // No access right is needed to read the identity; backup semantics lets
    // the handle name a folder, and sharing everything never gets in the
    // way of a program that has the file open.
    windows::UniqueHandle file(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) return std::unexpected(windows::last_error());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info)) return std::unexpected(windows::last_error());
    return FileIdentity{info.dwVolumeSerialNumber,
                        static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow};
}

}  // namespace ravo::platform
