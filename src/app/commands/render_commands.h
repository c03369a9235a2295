#pragma once

#include "app/commands/command_table.h"

namespace ravo::app {

// run_benchmark, ensure_renderer and ensure_tosu.
void register_render_commands(CommandTable& table);

}  // namespace ravo::app
