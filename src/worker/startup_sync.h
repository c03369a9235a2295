#pragma once

#include <boost/asio/awaitable.hpp>

#include "state/managed_state.h"
#include "worker/connection.h"

namespace ravo::worker {

// The task started once when the application starts: refreshes the
// sign-in and the renderer registration, reloads the settings and, when
// they ask for it and the PC is registered to the signed-in account,
// connects the worker session. Each failure ends it with one activity-log
// line; it answers no one.
boost::asio::awaitable<void> startup_sync(state::AppHandle app, ConnectOptions options = {});

}  // namespace ravo::worker
