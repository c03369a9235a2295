#include "platform/temp_dir.h"

#include <windows.h>

#include "platform/windows/win32.h"
#include "support/files.h"

namespace ravo::platform {

// The folder GetTempPathW names (TMP, TEMP or USERPROFILE, else the Windows
// folder) is the user's own below the profile, not shared as /tmp is.
Result<std::filesystem::path> user_temp_dir() {
    std::wstring buffer(MAX_PATH + 1, L'\0');
    DWORD length = ::GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (length > buffer.size()) {
        buffer.resize(length);
        length = ::GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
    }
    if (length == 0 || length > buffer.size()) return std::unexpected(windows::last_error());
    buffer.resize(length);
    // The name ends in a backslash; the path is the folder itself.
    std::filesystem::path dir = std::filesystem::path(buffer).parent_path();
    if (auto made = files::create_dirs(dir); !made) return std::unexpected(made.error());
    return dir;
}

}  // namespace ravo::platform
