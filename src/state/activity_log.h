#pragma once

#include <string>
#include <string_view>

#include "state/managed_state.h"

namespace ravo::state {

// Stamps the message with the current UTC time, keeps the line in the
// runtime status (last 300), appends it to logs/latest.log, then emits "log"
// and "app:state". Never fails towards the caller. Must not be called while
// holding the runtime lock.
void push_log(const AppHandle& app, std::string_view message);

}  // namespace ravo::state
