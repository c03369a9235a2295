#pragma once

#include <functional>

namespace ravo::state::testing {

// Runs `hook` once, on the saving thread, at the start of the next
// save_config (before it takes the settings lock); an empty function turns
// it off. For tests that race a second writer into the gap between a
// writer's load and its save.
void before_next_config_save(std::function<void()> hook);

}  // namespace ravo::state::testing
