#pragma once

#include <optional>
#include <string>

namespace ravo::platform {

// The value of an environment variable as UTF-8, read where the system
// keeps it. None when the variable is unset or its value is not valid
// Unicode; a variable set to "" gives "". Safe to call from any thread as
// long as nobody changes the environment meanwhile.
std::optional<std::string> env_var(const char* name);

}  // namespace ravo::platform
