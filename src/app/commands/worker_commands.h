#pragma once

#include "app/commands/command_table.h"

namespace ravo::app {

// The worker's seven: connect_worker, disconnect_worker, get_server_slots,
// get_worker_stats, register_server, remove_server and get_worker_history.
void register_worker_commands(CommandTable& table);

}  // namespace ravo::app
