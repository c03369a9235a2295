#pragma once

#include "app/commands/command_table.h"

namespace ravo::app {

// Registers every command the back end answers.
void register_commands(CommandTable& table);

}  // namespace ravo::app
