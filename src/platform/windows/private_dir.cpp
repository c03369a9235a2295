#include "platform/private_dir.h"

#include <windows.h>

#include "platform/windows/win32.h"
#include "support/files.h"

namespace ravo::platform {
namespace {

// Something other than a folder at `dir` is the system's "already exists".
Result<void> check_folder(const std::filesystem::path& dir, bool must_exist) {
    const DWORD attributes = ::GetFileAttributesW(dir.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        if (must_exist) return std::unexpected(windows::last_error());
        return {};
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return std::unexpected(windows::os_error(ERROR_ALREADY_EXISTS));
    return {};
}

}  // namespace

// The folder keeps the ACL it inherits, which below the user's profile
// admits the user, the system and administrators only.
Result<void> create_private_dir(const std::filesystem::path& dir) {
    if (auto checked = check_folder(dir, false); !checked) return checked;
    if (auto made = files::create_dirs(dir); !made) return made;
    return check_folder(dir, true);
}

}  // namespace ravo::platform
