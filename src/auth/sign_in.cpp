/*
 * Signs the user in through the browser. A loopback listener on a port the system picks receives
 * the login code, which is then exchanged with the service for tokens. browser_login runs the
 * steps in order: register the request, open the browser, race the callback against a timer,
 * exchange the code, read the user, check that the settings still fit, end the previous renderer
 * session if the account changed, store the tokens and save the user fields. parse_login_callback
 * reads the code from the browser's request line, and resolve_avatar_url makes the avatar address
 * absolute or empty.
 */
#include "auth/sign_in.h"

#include <array>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "auth/api_response.h"
#include "auth/service_access.h"
#include "platform/browser.h"
#include "state/activity_log.h"
#include "state/secrets.h"
#include "state/settings.h"
#include "state/snapshot.h"
#include "support/http_client.h"
#include "support/text.h"
#include "support/url.h"
#include "support/uuid.h"

namespace ravo::auth {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using state::SecretKind;

// The whole answer; the page is 151 bytes.
constexpr std::string_view login_page =
    "<html><body style=\"font-family:sans-serif;background:#121418;color:#f4f5f7\">"
    "<h1>Ravo login complete</h1><p>You can close this window.</p></body></html>";
static_assert(login_page.size() == 151);
// Built once, at static initialisation. Content-Length comes from the page's own size, and
// "Connection: close" tells the browser that nothing follows the body.
const std::string login_answer = fmt::format(
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
    login_page.size(), login_page);

// The browser's request is read once, into this much.
constexpr std::size_t callback_buffer_bytes = 4096;

// The code points with the Unicode White_Space property: the tab-to-carriage-return range, space,
// NEL, no-break space, and the wider spaces and separators.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Pieces of valid UTF-8 text between runs of white space.
std::vector<std::string_view> split_whitespace(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = std::string_view::npos;
    // Each step decodes one UTF-8 sequence, taking its length from the lead byte alone. A sequence
    // cut off at the end is clipped to the bytes left, so substr never reads past the text.
    for (std::size_t i = 0; i < text.size();) {
        auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        if (i + length > text.size()) length = text.size() - i;
        // The lead byte keeps only its payload bits, and each continuation byte then adds six
        // bits. Example: C2 A0 gives (0x02 << 6) | 0x20 = 0xA0, a no-break space, so it splits
        // pieces.
        char32_t cp = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
        for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        // A run of spaces ends the current piece once, so no empty pieces appear. Example: "GET
        // /cb HTTP/1.1" gives three pieces.
        if (is_unicode_space(cp)) {
            if (start != std::string_view::npos) pieces.push_back(text.substr(start, i - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = i;
        }
        i += length;
    }
    // A piece still open at the end runs to the end of the text.
    if (start != std::string_view::npos) pieces.push_back(text.substr(start));
    return pieces;
}

// Errors of the system category keep their OS number through io_error. Any other category, such as
// asio's end-of-file, keeps only its message.
AppError io_failure(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) return io_error(ec.value());
    return AppError{ErrorKind::io, ec.message()};
}

// Port 0 lets the system choose a free port, which the caller reads back. Each step runs only if
// the one before succeeded, and the first error is returned.
Result<tcp::acceptor> bind_loopback(const asio::any_io_executor& executor) {
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(tcp::v4(), ec);
    if (!ec) acceptor.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(io_failure(ec));
    return acceptor;
}

// Serves the one loopback callback: accept, one read, the answer page. The
// listener is closed as soon as a connection is in, so a second request of
// the browser (its icon, say) is refused; a failure closes the browser's
// connection without an answer.
asio::awaitable<Result<std::string>> await_login_callback(tcp::acceptor listener) {
    // as_tuple hands back the error code instead of throwing. The listener is closed before that
    // code is checked, so nothing more is accepted either way.
    auto [accept_ec, socket] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    listener.close(ignored);
    if (accept_ec) co_return std::unexpected(io_failure(accept_ec));

    std::array<char, callback_buffer_bytes> buffer{};
    // One read only: the request line is judged on whatever arrived first, at most 4096 bytes.
    auto [read_ec, received] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    // A connection closed at once reads as nothing, judged below.
    if (read_ec && read_ec != asio::error::eof) co_return std::unexpected(io_failure(read_ec));

    // On a parse failure, the socket goes out of scope without the page being written.
    auto code = parse_login_callback(std::string_view(buffer.data(), received));
    if (!code) co_return std::unexpected(code.error());

    auto [write_ec, written] =
        co_await asio::async_write(socket, asio::buffer(login_answer), asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (write_ec) co_return std::unexpected(io_failure(write_ec));
    // Shutting down the sending side first lets the browser see the end of the body before the
    // socket closes.
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
    co_return code;
}

// The URL and body are taken by value, so the coroutine frame holds them across the suspended
// send.
asio::awaitable<Result<http::Response>> post_json(state::AppHandle app, std::string url, json::Value body) {
    co_return co_await app.state().client().send(http::Request::json("POST", std::move(url), json::dump_compact(body)));
}

// GET /users/me; any failure (transport, status, body, no payload) is none.
asio::awaitable<std::optional<CurrentUser>> read_current_user(state::AppHandle app, std::string api_base,
                                                              std::string token) {
    auto request = http::Request::get(api_base + "/users/me");
    request.bearer(std::move(token));
    auto response = co_await app.state().client().send(std::move(request));
    // Any status of 400 or above counts as none, and so does a 2xx answer whose "data" is absent.
    if (!response || response->status >= 400) co_return std::nullopt;
    auto user = decode_optional_api_response<CurrentUser>(response->body);
    if (!user) co_return std::nullopt;
    co_return std::move(*user);
}

}  // namespace

std::string_view login_complete_answer() { return login_answer; }

// Only the first line is used. Its second white-space piece, the request target, is put after the
// loopback origin so url::parse reads its query. Example: "GET /cb?code=abc&x=1 HTTP/1.1" gives
// "abc". The first "code" pair wins, even when its value is empty.
Result<std::string> parse_login_callback(std::string_view request) {
    std::string text = text::utf8_lossy(request);
    std::string_view line = text;
    if (auto newline = line.find('\n'); newline != std::string_view::npos) {
        line = line.substr(0, newline);
        if (line.ends_with('\r')) line.remove_suffix(1);
    }
    auto pieces = split_whitespace(line);
    // An empty request, or one closed before sending anything, has fewer than two pieces.
    if (pieces.size() < 2) return fail(ErrorKind::auth, "invalid localhost auth callback");

    auto url = url::parse("http://127.0.0.1" + std::string(pieces[1]));
    if (!url) return std::unexpected(url.error());
    for (auto& [name, value] : url::form_pairs(url->query.value_or("")))
        if (name == "code") return std::move(value);
    return fail(ErrorKind::auth, "missing login code");
}

std::string resolve_avatar_url(std::string_view api_base, std::string_view frontend_base,
                               const std::optional<std::string>& avatar_url) {
    std::string_view t = text::trim(avatar_url ? std::string_view(*avatar_url) : std::string_view{});
    if (t.empty()) return "";
    if (t.starts_with("https://")) return std::string(t);
    if (t.starts_with("http://")) return "";
    if (t.starts_with("/")) return trim_base_url(frontend_base) + std::string(t);
    if (t.starts_with("api/")) {
        std::string origin;
        auto api = url::parse(api_base);
        if (api && api->host && !api->host->empty()) origin = api->scheme + "://" + *api->host;
        else origin = std::string(frontend_base);
        return trim_base_url(origin) + "/" + std::string(t);
    }
    return "";
}

asio::awaitable<Result<void>> browser_login(state::AppHandle app, RendererSteps renderer,
                                            std::chrono::milliseconds callback_limit) {
    using namespace asio::experimental::awaitable_operators;
    const auto& paths = app.paths();

    auto config = state::load_config(paths);
    if (!config) co_return std::unexpected(config.error());
    // Read before the long wait, so that an account change can be detected once the user is known.
    const std::string previous_user_id = config->user_id;
    const std::string previous_username = config->username;
    const std::string api_base = trim_base_url(config->api_url);
    const std::string frontend_base = trim_base_url(config->frontend_url);

    // The challenge goes only into the service's create and exchange bodies, never into the
    // browser URL, which carries just the port and the request id.
    const std::string request_id = uuid::v4_simple() + uuid::v4_simple();
    const std::string challenge = uuid::v4_simple() + uuid::v4_simple();

    auto executor = co_await asio::this_coro::executor;
    auto listener = bind_loopback(executor);
    if (!listener) co_return std::unexpected(listener.error());
    boost::system::error_code ec;
    // The bound port is sent to the service and put into the browser URL, so the browser's
    // callback reaches this listener.
    const auto port = listener->local_endpoint(ec).port();
    if (ec) co_return std::unexpected(io_failure(ec));

    // Bodies are built before the co_await: g++ 12 cannot keep an
    // initializer list's array alive across one.
    json::Value create_body = {{"challenge", challenge}, {"port", port}, {"requestId", request_id}};
    // A failure here ends the sign-in before the browser opens, and the listener closes with the
    // coroutine.
    auto created = co_await post_json(app, api_base + "/auth/cli-token/request", create_body);
    if (!created) co_return std::unexpected(created.error());
    if (!created->is_success())
        co_return fail(ErrorKind::auth, "failed to create desktop auth request: " + http::status_text(created->status));

    state::push_log(app, fmt::format("Opening browser auth flow on localhost port {}", port));
    auto opened = platform::browser()->open_url(
        fmt::format("{}/cli-auth?port={}&request={}", frontend_base, port, request_id));
    if (!opened) co_return fail(ErrorKind::process, "failed to open browser: " + opened.error().message);

    asio::steady_timer timer(executor, callback_limit);
    // The || operator runs both operations and cancels the one that has not finished. Index 0
    // holds the callback's result, and index 1 means the timer won. The listener is moved into the
    // callback coroutine, so a cancelled accept takes it down too.
    auto waited = co_await (await_login_callback(std::move(*listener)) ||
                            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (waited.index() == 1) co_return fail(ErrorKind::auth, "authentication timed out");
    auto code = std::get<0>(std::move(waited));
    if (!code) co_return std::unexpected(code.error());

    json::Value exchange_body = {{"challenge", challenge}, {"code", *code}, {"requestId", request_id}};
    auto exchanged = co_await post_json(app, api_base + "/auth/cli-token/exchange", exchange_body);
    if (!exchanged) co_return std::unexpected(exchanged.error());
    if (!exchanged->is_success())
        co_return fail(ErrorKind::auth,
                       "failed to exchange desktop login code: " + http::status_text(exchanged->status));
    auto payload = decode_optional_api_response<CliTokenExchange>(exchanged->body);
    if (!payload) co_return std::unexpected(payload.error());
    // An exchange without a usable token would store nothing and still
    // claim success; it is refused before anything is changed.
    if (!*payload || text::is_blank((*payload)->token))
        co_return fail(ErrorKind::auth, "missing token exchange payload");
    const CliTokenExchange tokens = std::move(**payload);

    // When no user can be read, the sign-in still goes ahead, keeping the username from the
    // exchange if it gave one.
    auto user = co_await read_current_user(app, api_base, tokens.token);

    // Counts as a change only when the user was read and a non-blank previous id differs. A first
    // sign-in, or an unreadable user, never does.
    const bool account_changed = user && !text::is_blank(previous_user_id) && previous_user_id != user->id;
    // Captured by reference and run twice: on a fresh copy to test its size, then inside
    // update_config on the settings as saved at that moment.
    const auto apply_user = [&](state::AppConfig& current) -> Result<void> {
        if (!user) {
            if (tokens.username) current.username = *tokens.username;
            return {};
        }
        if (account_changed) {
            current.registered_user_id.clear();
            current.server_client_id.clear();
            current.server_status.clear();
            current.is_server = false;
            current.server_auto_reconnect = false;
        }
        current.user_id = user->id;
        current.username = user->username;
        current.user_avatar_url = resolve_avatar_url(api_base, frontend_base, user->avatar_url);
        return {};
    };
    // An answer that the settings file cannot hold (a name of megabytes)
    // fails the sign-in before any session, token or setting is touched.
    {
        auto preview = state::load_config(paths);
        if (!preview) co_return std::unexpected(preview.error());
        // Applied to a copy that is never saved, only to find out whether check_config_fits
        // accepts the result.
        apply_user(*preview);
        if (auto fits = state::check_config_fits(*preview); !fits) co_return std::unexpected(fits.error());
    }
    if (account_changed) {
        // Falls back to the previous id when no name was stored.
        const std::string& old_name = text::is_blank(previous_username) ? previous_user_id : previous_username;
        state::push_log(app, fmt::format("Account changed from {} to {}; disconnecting previous renderer session",
                                         old_name, user->username));
        // Still the previous account's access token: the disconnect notice
        // goes out for that account.
        if (renderer.end_previous_session) co_await renderer.end_previous_session(app);
        // The old account's worker token is deleted so the new account never uses it.
        if (auto deleted = state::store_secret(paths, SecretKind::worker_token, ""); !deleted)
            co_return std::unexpected(deleted.error());
    }

    if (auto stored = state::store_secret(paths, SecretKind::api_token, tokens.token); !stored)
        co_return std::unexpected(stored.error());
    // When the exchange gives no refresh token, the stored one is left as it is.
    if (tokens.refresh_token)
        if (auto stored = state::store_secret(paths, SecretKind::refresh_token, *tokens.refresh_token); !stored)
            co_return std::unexpected(stored.error());

    // Applied to the settings as they are now: the sign-in may have waited
    // minutes for the browser, and fields saved meanwhile are kept.
    auto saved = state::update_config(paths, apply_user);
    if (!saved) co_return std::unexpected(saved.error());

    // Given the new token directly, since the step needs it for the new account.
    if (renderer.refresh_status) co_await renderer.refresh_status(app, tokens.token);

    state::push_log(app, "Authenticated successfully");
    // Emitted last, so anyone listening sees the tokens and settings already stored.
    state::emit_state(app);
    co_return Result<void>{};
}

}  // namespace ravo::auth
