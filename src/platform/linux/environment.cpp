/*
 * Reads an environment variable and treats one that is unset or not valid UTF-8 as absent.
 */
#include "platform/environment.h"

#include <cstdlib>

#include "support/text.h"

namespace ravo::platform {

std::optional<std::string> env_var(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    std::string text(value);
    if (!text::is_valid_utf8(text)) return std::nullopt;
    return text;
}

}  // namespace ravo::platform
