#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "state/managed_state.h"
#include "support/json.h"
#include "support/result.h"

namespace ravo::worker {

// The argument "input" of register_server.
struct RegisterServerInput {
    std::string name;
};

// The longest renderer name, in Unicode scalar values, after trimming.
inline constexpr std::size_t max_server_name_chars = 80;

// Registers this PC as a public renderer under the trimmed name: needs a
// sign-in, a free slot (unless already registered) and a passing benchmark
// from this run; stores the worker token and the registration fields.
boost::asio::awaitable<Result<void>> register_server(state::AppHandle app, RegisterServerInput input);

// Stops the worker session (first, before anything can fail), deletes the
// registration on the service and clears it locally (the name and GPU are
// kept).
boost::asio::awaitable<Result<void>> remove_server(state::AppHandle app);

}  // namespace ravo::worker

template <>
struct ravo::json::Record<ravo::worker::RegisterServerInput> {
    using T = ravo::worker::RegisterServerInput;
    static constexpr std::string_view name = "RegisterServerInput";
    static constexpr auto fields = std::make_tuple(json::required("name", &T::name));
};
