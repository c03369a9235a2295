#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "state/managed_state.h"
#include "support/json.h"
#include "support/result.h"

namespace ravo::auth {

// The `data` of the token exchange answer.
struct CliTokenExchange {
    std::string token;
    std::optional<std::string> refresh_token;
    std::optional<std::string> username;  // used only when /users/me fails
};

// The `data` of GET /users/me.
struct CurrentUser {
    std::string id;
    std::string username;
    std::optional<std::string> avatar_url;
};

// How long the browser has to call back.
inline constexpr std::chrono::seconds login_callback_limit{120};

// The renderer's part in a sign-in. The renderer session sits above auth,
// so the caller hands its steps in; an empty step is skipped. The outcome
// of either is ignored.
struct RendererSteps {
    // On an account change, while the previous account's tokens are still
    // stored: ends that account's renderer session.
    std::function<boost::asio::awaitable<void>(state::AppHandle)> end_previous_session;
    // Once the new account is stored, with its access token: brings the
    // renderer registration in line with the service.
    std::function<boost::asio::awaitable<void>(state::AppHandle, std::string)> refresh_status;
};

// The browser sign-in: a one-time request registered with the service, the
// service's /cli-auth page opened in the browser, one loopback callback on
// 127.0.0.1 carrying the code, the code exchanged for tokens, the current
// user read and stored. A sign-in that fails before the tokens are stored
// (time-out, refused or malformed callback, refused exchange, an exchange
// without a token) leaves the stored tokens and settings as they were.
boost::asio::awaitable<Result<void>> browser_login(state::AppHandle app, RendererSteps renderer,
                                                   std::chrono::milliseconds callback_limit = login_callback_limit);

// The code of the browser's callback request, judged only on the bytes of
// the one read made of it: `auth` "invalid localhost auth callback" for a
// first line without a target, a `url` error for a target that does not
// form a URL, `auth` "missing login code" when its query has no "code".
Result<std::string> parse_login_callback(std::string_view request);

// The complete answer the browser gets once the code is in.
std::string_view login_complete_answer();

// The avatar URL stored for the user: an https URL as given; "/..." below
// frontendBase; "api/..." below the API's scheme and host (no port);
// anything else, http:// included, gives "".
std::string resolve_avatar_url(std::string_view api_base, std::string_view frontend_base,
                               const std::optional<std::string>& avatar_url);

}  // namespace ravo::auth

template <>
struct ravo::json::Record<ravo::auth::CliTokenExchange> {
    using T = ravo::auth::CliTokenExchange;
    static constexpr std::string_view name = "CliTokenExchange";
    static constexpr auto fields =
        std::make_tuple(json::required("token", &T::token), json::optional("refreshToken", &T::refresh_token),
                        json::optional("username", &T::username));
};

template <>
struct ravo::json::Record<ravo::auth::CurrentUser> {
    using T = ravo::auth::CurrentUser;
    static constexpr std::string_view name = "CurrentUser";
    static constexpr auto fields =
        std::make_tuple(json::required("id", &T::id), json::required("username", &T::username),
                        json::optional("avatarUrl", &T::avatar_url));
};
