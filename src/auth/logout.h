#pragma once

#include <boost/asio/awaitable.hpp>

#include "state/managed_state.h"
#include "support/result.h"

namespace ravo::auth {

// Signs the user out on this PC: shuts the worker session down (its
// outcome ignored), deletes the access, refresh and worker tokens, empties
// the user and registration fields of the settings, logs "Logged out" and
// emits "app:state". Nothing is sent to the service beyond the worker's
// disconnect notice.
boost::asio::awaitable<Result<void>> logout(state::AppHandle app);

}  // namespace ravo::auth
