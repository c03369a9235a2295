#include "platform/known_folders.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

namespace ravo::platform {
namespace {

std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    // The folder's current location, without creating it.
    const HRESULT result = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
    std::optional<std::filesystem::path> folder;
    if (SUCCEEDED(result) && path != nullptr && path[0] != L'\0') folder = std::filesystem::path(path);
    // Released also on failure, as the function's contract asks.
    ::CoTaskMemFree(path);
    return folder;
}

}  // namespace

std::optional<std::filesystem::path> roaming_app_data() { return known_folder(FOLDERID_RoamingAppData); }

std::optional<std::filesystem::path> local_app_data() { return known_folder(FOLDERID_LocalAppData); }

}  // namespace ravo::platform
