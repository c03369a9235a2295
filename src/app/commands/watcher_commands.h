#pragma once

#include "app/commands/command_table.h"

namespace ravo::app {

// The auto renderer's commands: start_watcher (task), stop_watcher (main
// thread) and test_discord_webhook (task).
void register_watcher_commands(CommandTable& table);

}  // namespace ravo::app
