#pragma once

// A path whose name is not valid Unicode, as each OS can hold one: bytes
// that are not UTF-8 on POSIX, an unpaired surrogate on Windows.

#include <filesystem>
#include <string>
#include <string_view>

namespace ravo::test {

// `before`, one such unit, then `after` (both ASCII).
inline std::filesystem::path not_unicode_path(std::string_view before, std::string_view after) {
#ifdef _WIN32
    std::wstring name(before.begin(), before.end());
    name += L'\xD800';
    name.append(after.begin(), after.end());
    return name;
#else
    return std::string(before) + "\xff" + std::string(after);
#endif
}

}  // namespace ravo::test
