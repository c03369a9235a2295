/*
 * Builds the argument error text the UI shows, naming the key first, then the command.
 */
#include "app/commands/arguments.h"

#include <fmt/format.h>

namespace ravo::app {

std::string argument_error(std::string_view command, std::string_view key, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

}  // namespace ravo::app
