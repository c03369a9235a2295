#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/json.h"

namespace ravo::app {

// The argument error the UI receives: "invalid args `<key>` for command
// `<command>`: <reason>".
std::string argument_error(std::string_view command, std::string_view key, std::string_view reason);

// Reads the argument `key` of `args` as T. A missing key gives the reason
// "command <command> missing required key <key>"; a value that does not
// read as T gives the reader's message (a present null included).
template <class T>
std::expected<T, std::string> read_argument(const nlohmann::json& args, std::string_view command, std::string_view key) {
    if (!args.is_object() || !args.contains(key))
        return std::unexpected(
            argument_error(command, key, "command " + std::string(command) + " missing required key " + std::string(key)));
    auto value = json::from_value<T>(args.at(std::string(key)));
    if (!value) return std::unexpected(argument_error(command, key, value.error().message));
    return std::move(*value);
}

}  // namespace ravo::app
