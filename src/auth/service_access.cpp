#include "auth/service_access.h"

#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/api_response.h"
#include "state/secrets.h"
#include "state/settings.h"
#include "state/snapshot.h"
#include "support/http_client.h"
#include "support/text.h"

namespace ravo::auth {
namespace {

namespace asio = boost::asio;
using state::SecretKind;

int base64url_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// Base64url (RFC 4648 section 5). Unpadded: no "=" at all. Padded: the
// canonical padding, the length a multiple of four. Either way the unused
// bits of the last symbol must be zero.
std::optional<std::string> decode_base64url(std::string_view text, bool padded) {
    if (padded) {
        if (text.size() % 4 != 0) return std::nullopt;
        std::size_t pads = 0;
        while (pads < 2 && pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
        text.remove_suffix(pads);
        std::size_t rest = text.size() % 4;
        if ((pads == 0 && rest != 0) || (pads == 1 && rest != 3) || (pads == 2 && rest != 2)) return std::nullopt;
    }
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        int v = base64url_value(c);
        if (v < 0) return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    if (count > 0 && (bits & ((1u << count) - 1)) != 0) return std::nullopt;
    return out;
}

std::uint64_t now_seconds() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

bool is_refusal(int status) { return status == 400 || status == 401 || status == 403; }

std::string refresh_status_error(int status, std::string_view url) {
    std::string text = http::status_error_text(status, url);
    if (!text.empty()) return text;
    return fmt::format("unexpected HTTP status ({}) for url ({})", http::status_text(status), url);
}

using TokenResult = Result<std::optional<std::string>>;

// One refresh in flight per profile (secrets folder). Callers that arrive
// while it runs wait for it and take a copy of its outcome.
struct Flight {
    std::mutex mutex;
    bool done = false;
    TokenResult outcome = std::optional<std::string>{};
    std::vector<std::function<void()>> waiters;  // each posts its resumption
};

std::mutex flights_mutex;
std::map<std::filesystem::path, std::shared_ptr<Flight>> flights;

// The running flight for `key`, or a new one; `leader` tells which.
std::shared_ptr<Flight> join_flight(const std::filesystem::path& key, bool& leader) {
    std::lock_guard lock(flights_mutex);
    auto& slot = flights[key];
    leader = !slot;
    if (!slot) slot = std::make_shared<Flight>();
    return slot;
}

void finish_flight(const std::filesystem::path& key, const std::shared_ptr<Flight>& flight, TokenResult outcome) {
    {
        std::lock_guard lock(flights_mutex);
        auto it = flights.find(key);
        if (it != flights.end() && it->second == flight) flights.erase(it);
    }
    std::vector<std::function<void()>> waiters;
    {
        std::lock_guard lock(flight->mutex);
        flight->done = true;
        flight->outcome = std::move(outcome);
        waiters.swap(flight->waiters);
    }
    for (auto& waiter : waiters) waiter();
}

// Completes once `flight` is done, on `executor`. A plain function, not a
// coroutine: g++ 12 destroys a temporary that a co_await expression binds
// to a reference twice, so the initiation must not be built inside one.
auto wait_for(const std::shared_ptr<Flight>& flight, const asio::any_io_executor& executor) {
    auto initiation = [flight, executor](auto handler) {
        // The waiter resumes on its own executor, never inside the leader's
        // finish_flight.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto resume = [executor, shared] { asio::post(executor, [shared] { std::move(*shared)(); }); };
        std::unique_lock lock(flight->mutex);
        if (flight->done) {
            lock.unlock();
            resume();
            return;
        }
        flight->waiters.emplace_back(std::move(resume));
    };
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiation), asio::use_awaitable);
}

// Steps from the stored refresh token to the outcome; the access token is
// checked once more first, since a refresh that just ended may have stored
// a fresh one.
asio::awaitable<TokenResult> refresh_access_token(state::AppHandle app) {
    const auto& paths = app.paths();
    auto access = state::load_secret(paths, SecretKind::api_token);
    if (!access) co_return std::unexpected(access.error());
    if (*access && jwt_is_fresh(**access, now_seconds(), access_token_margin_seconds)) co_return *access;

    auto refresh = state::load_secret(paths, SecretKind::refresh_token);
    if (!refresh) co_return std::unexpected(refresh.error());
    if (!*refresh) co_return std::optional<std::string>{};

    auto config = state::load_config(paths);
    if (!config) co_return std::unexpected(config.error());
    std::string url = trim_base_url(config->api_url) + "/auth/refresh";
    std::string body = json::dump_compact(json::Value{{"refreshToken", **refresh}});

    auto response = co_await app.state().client().send(http::Request::json("POST", url, std::move(body)));
    if (!response) co_return std::unexpected(response.error());

    if (response->is_success()) {
        auto tokens = decode_optional_api_response<RefreshTokens>(response->body);
        if (!tokens) co_return std::unexpected(tokens.error());
        if (!*tokens) co_return std::optional<std::string>{};
        // Storing a blank token deletes the stored one, and the caller would
        // send the blank text as its bearer: a failed refresh, as a blank
        // token from the sign-in exchange is. Every token stays for the next try.
        if (text::is_blank((*tokens)->access_token))
            co_return fail(ErrorKind::http, "token refresh answered without an access token");
        if (auto stored = state::store_secret(paths, SecretKind::api_token, (*tokens)->access_token); !stored)
            co_return std::unexpected(stored.error());
        if (auto stored = state::store_secret(paths, SecretKind::refresh_token, (*tokens)->refresh_token); !stored)
            co_return std::unexpected(stored.error());
        state::emit_state(app);
        co_return std::optional<std::string>{std::move((*tokens)->access_token)};
    }

    // Only a refusal of the refresh token signs the user out; a passing
    // server error or rate limit keeps every token for the next attempt.
    if (!is_refusal(response->status))
        co_return fail(ErrorKind::http, refresh_status_error(response->status, response->url.empty() ? url : response->url));
    for (auto kind : {SecretKind::api_token, SecretKind::refresh_token, SecretKind::worker_token})
        if (auto deleted = state::store_secret(paths, kind, ""); !deleted) co_return std::unexpected(deleted.error());
    state::emit_state(app);
    co_return std::optional<std::string>{};
}

}  // namespace

std::string trim_base_url(std::string_view base) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return std::string(base);
}

bool jwt_is_fresh(std::string_view token, std::uint64_t now, std::uint64_t margin) {
    auto first = token.find('.');
    if (first == std::string_view::npos) return false;
    std::string_view payload = token.substr(first + 1);
    if (auto second = payload.find('.'); second != std::string_view::npos) payload = payload.substr(0, second);

    auto decoded = decode_base64url(payload, false);
    if (!decoded) decoded = decode_base64url(payload, true);
    if (!decoded) return false;

    auto claims = nlohmann::json::parse(*decoded, nullptr, false);
    if (claims.is_discarded() || !claims.is_object()) return false;
    auto exp = claims.find("exp");
    if (exp == claims.end() || !exp->is_number_unsigned()) return false;

    std::uint64_t deadline =
        now > std::numeric_limits<std::uint64_t>::max() - margin ? std::numeric_limits<std::uint64_t>::max() : now + margin;
    return exp->get<std::uint64_t>() > deadline;
}

asio::awaitable<TokenResult> valid_access_token(state::AppHandle app) {
    auto access = state::load_secret(app.paths(), SecretKind::api_token);
    if (!access) co_return std::unexpected(access.error());
    if (*access && jwt_is_fresh(**access, now_seconds(), access_token_margin_seconds)) co_return *access;

    const auto key = app.paths().secrets_dir;
    bool leader = false;
    auto flight = join_flight(key, leader);
    if (!leader) {
        const auto executor = co_await asio::this_coro::executor;
        co_await wait_for(flight, executor);
        std::lock_guard lock(flight->mutex);
        co_return flight->outcome;
    }

    // The waiters must be released whatever happens to this coroutine.
    struct Release {
        const std::filesystem::path& key;
        std::shared_ptr<Flight> flight;
        bool done = false;
        ~Release() {
            if (!done) finish_flight(key, flight, fail(ErrorKind::http, "token refresh was abandoned"));
        }
    } release{key, flight};

    TokenResult outcome = co_await refresh_access_token(app);
    release.done = true;
    finish_flight(key, flight, outcome);
    co_return outcome;
}

}  // namespace ravo::auth
