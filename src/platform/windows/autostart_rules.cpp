/*
 * Builds the reg.exe argument lists that set or remove this program's value under the current
 * user's Run key. Each string is one argument; quoting happens when the command line is put
 * together.
 */
#include "platform/windows/autostart_rules.h"

namespace ravo::platform::windows {

std::string run_value_data(std::string_view executable) { return "\"" + std::string(executable) + "\""; }

std::vector<std::string> reg_add_arguments(std::string_view executable) {
    return {"add",          std::string(run_key), "/v", std::string(run_value_name), "/t", "REG_SZ", "/d",
            run_value_data(executable), "/f"};
}

std::vector<std::string> reg_delete_arguments() {
    return {"delete", std::string(run_key), "/v", std::string(run_value_name), "/f"};
}

}  // namespace ravo::platform::windows
