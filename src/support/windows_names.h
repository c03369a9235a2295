#pragma once

// The names Windows will not store as files or folders, as plain string
// logic so that every OS applies (and tests) the same rule.

#include <string_view>

namespace ravo::windows_names {

// A name Windows keeps for a device in any folder, whatever its letter case
// and extension ("CON", "nul.txt", "COM1", "lpt9.tar.gz", "COM\u00B9"), or one
// it cannot store as given (a trailing dot or space). The empty name is not.
bool reserved(std::string_view name);

}  // namespace ravo::windows_names
