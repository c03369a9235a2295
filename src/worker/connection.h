#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "state/managed_state.h"
#include "support/result.h"
#include "support/stop_signal.h"
#include "worker/connect_ack.h"
#include "worker/session.h"

namespace ravo::worker {

// How long connect_worker waits for the service to accept the session.
inline constexpr std::chrono::seconds connect_ack_wait{12};

struct ConnectOptions {
    std::chrono::milliseconds ack_wait = connect_ack_wait;
    SessionOptions session;
};

// Checks the sign-in and the registration (refreshed from the service),
// fetches a fresh worker token, starts one supervised session and waits for
// the service to accept it. Succeeds at once, changing nothing, when a
// session is already connecting or connected. One sequence runs at a time
// in the process: a call that overlaps a running one waits for it and
// answers with its outcome (one token request, one socket). Used by the
// command and by the start-up synchronisation.
boost::asio::awaitable<Result<void>> connect_worker(state::AppHandle app, ConnectOptions options = {});

// POST /servers/me/token: the new worker token, as the service sends it.
boost::asio::awaitable<Result<std::string>> fetch_worker_token(state::AppHandle app, std::string access_token);

// Runs session `generation` to its end, then clears the stop signal, the
// active job (unless a job still runs: it clears its own id) and the
// status ("disconnected", or "error" with the log line "Worker socket
// error: <error>"). The clean-up is skipped (the log line is not) when a
// newer session has begun meanwhile, so a late-ending old session never
// disturbs the new one.
boost::asio::awaitable<void> run_worker_supervisor(state::AppHandle app, std::string worker_token,
                                                   StopSignal::Receiver stop, ConnectAck::Sender connect_ack,
                                                   std::uint64_t generation, SessionOptions options = {});

// Stops the worker session (its stop signal is fired first, before anything
// can fail), tells the service this PC is no longer connected when signed
// in (the outcome of that notice is ignored), clears serverAutoReconnect,
// the active job (unless a job still runs) and the status, and logs
// "Worker disconnected". An early
// error (access token, settings, blank machine id) leaves the later steps
// undone.
boost::asio::awaitable<Result<void>> shutdown_worker(state::AppHandle app);

// The command: shutdown_worker's result.
boost::asio::awaitable<Result<void>> disconnect_worker(state::AppHandle app);

}  // namespace ravo::worker
