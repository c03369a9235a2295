#pragma once

#include <boost/asio/awaitable.hpp>

#include "state/managed_state.h"
#include "support/result.h"

namespace ravo::worker {

// Stops the worker session (its stop signal is fired first, before anything
// can fail), tells the service this PC is no longer connected when signed
// in (the outcome of that notice is ignored), clears serverAutoReconnect,
// the active job and the status, and logs "Worker disconnected". An early
// error (access token, settings, blank machine id) leaves the later steps
// undone.
boost::asio::awaitable<Result<void>> shutdown_worker(state::AppHandle app);

// The command: shutdown_worker's result.
boost::asio::awaitable<Result<void>> disconnect_worker(state::AppHandle app);

}  // namespace ravo::worker
