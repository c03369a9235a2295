#pragma once

#include <boost/asio/awaitable.hpp>

#include "state/managed_state.h"
#include "support/result.h"

namespace ravo::auth {

// Forgets the account on this PC: deletes the access, refresh and worker
// tokens, empties the user and registration fields of the settings, logs
// "Logged out" and emits "app:state". Nothing is sent to the service. The
// caller shuts the worker session down first, while the tokens are still
// there for its disconnect notice.
boost::asio::awaitable<Result<void>> logout(state::AppHandle app);

}  // namespace ravo::auth
