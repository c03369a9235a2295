#include "app/commands/commands.h"

namespace ravo::app {

void register_commands(CommandTable&) {}

}  // namespace ravo::app
