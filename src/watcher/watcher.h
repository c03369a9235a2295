#pragma once

// The replay watcher: started by the user, it takes the replays already in
// the osu!stable replay folder as seen and feeds every replay added later,
// one at a time, to the replay processing. New replays arrive through the
// change watcher and through a listing of the folder every 2 seconds.

#include <boost/asio/awaitable.hpp>

#include "state/managed_state.h"
#include "support/result.h"
#include "watcher/processing.h"

namespace ravo::watcher {

// Runs on a runtime task; returns once the scan loop is spawned on
// app.runtime(). A start while "starting" or "running" does nothing. Any
// failure leaves the status "error" (unless a stop came meanwhile) and runs
// no loop; a stop that comes while the start is under way prevails.
boost::asio::awaitable<Result<void>> start_replay_watcher(state::AppHandle app);
// The same with the stability wait of every replay given (tests).
boost::asio::awaitable<Result<void>> start_replay_watcher(state::AppHandle app, StabilityWait wait);

// What the tray's "Start Auto Renderer" runs: start, and drop any error.
boost::asio::awaitable<void> tray_start_watcher_task(state::AppHandle app);

// Any thread (the main thread in the app); never blocks on the loop. Fires
// the stop signal, sets "stopped", logs and emits, also when nothing ran.
// A loop busy with a replay or a scan list finishes that first.
void stop_replay_watcher(const state::AppHandle& app);

// Sets the status under the runtime lock, then emits the snapshot.
void set_watcher_status(const state::AppHandle& app, state::WatcherStatus status);

// Scan loops still alive in this process, including ones that are finishing
// after a stop (tests wait for 0 before tearing the runtime down).
int running_scan_loops();

}  // namespace ravo::watcher
