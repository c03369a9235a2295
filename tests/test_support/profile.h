#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "state/managed_state.h"
#include "test_support/recording_sink.h"
#include "test_support/temp_dir.h"

namespace ravo::test {

// A fresh per-user profile in a temporary folder: the app's folders below
// it, a ManagedState over them and an AppHandle whose events are recorded.
struct Profile {
    TempDir dir;
    state::AppPaths paths = state::app_paths_below(dir.path() / "roaming", dir.path() / "local");
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<state::ManagedState> managed = make();
    state::AppHandle app{managed, sink};

private:
    std::shared_ptr<state::ManagedState> make() {
        auto state = state::ManagedState::create_with(paths);
        if (!state) {
            ADD_FAILURE() << state.error().display();
            std::abort();
        }
        return *state;
    }
};

}  // namespace ravo::test
