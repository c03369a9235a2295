#pragma once

#include "app/commands/command_table.h"

namespace ravo::app {

// connect_worker, register_server, remove_server and get_worker_history.
void register_worker_commands(CommandTable& table);

}  // namespace ravo::app
