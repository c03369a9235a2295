#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "state/managed_state.h"
#include "support/json.h"
#include "support/result.h"

namespace ravo::auth {

// The API base URL with every trailing "/" removed; request URLs are this
// followed by a path that begins with "/".
std::string trim_base_url(std::string_view base);

// Whether the JWT's "exp" claim lies more than `margin` seconds after `now`
// (seconds since the Unix epoch). Only the payload is looked at; anything
// that does not decode to an object with an unsigned integer "exp" is not
// fresh. now + margin saturates instead of wrapping.
bool jwt_is_fresh(std::string_view token, std::uint64_t now, std::uint64_t margin);

// Seconds of validity an access token must still have to be used as is.
inline constexpr std::uint64_t access_token_margin_seconds = 60;

// The payload of POST /auth/refresh.
struct RefreshTokens {
    std::string access_token;
    std::string refresh_token;
};

// The one way to obtain the access token: the stored one while it is fresh,
// else a refresh with the stored refresh token. Runs on any runtime thread.
//
// - none: not signed in (no tokens, no refresh token, the refresh answered
//   2xx without a payload, or the service refused the refresh with 400, 401
//   or 403, after which the access, refresh and worker tokens are deleted
//   and "app:state" is emitted);
// - an error: a secret or the settings could not be read or written, or the
//   refresh failed on the way (transport, unreadable answer, or any other
//   status, such as 429 or 5xx): the stored tokens are kept.
//
// Concurrent callers that find the access token stale share one refresh
// request and its outcome, so a refresh token that the service rotates is
// never sent twice.
boost::asio::awaitable<Result<std::optional<std::string>>> valid_access_token(state::AppHandle app);

}  // namespace ravo::auth

template <>
struct ravo::json::Record<ravo::auth::RefreshTokens> {
    using T = ravo::auth::RefreshTokens;
    static constexpr std::string_view name = "RefreshTokens";
    static constexpr auto fields =
        std::make_tuple(json::required("accessToken", &T::access_token), json::required("refreshToken", &T::refresh_token));
};
