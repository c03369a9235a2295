/*
 * Wraps a Beast WebSocket stream, plain or over TLS, behind an Impl shared with close(). connect
 * emplaces one of the two optional streams, and read and write use whichever exists. The atomic
 * closed flag is the only state touched off the strand: close() sets it once and posts shut() to
 * the strand, and the posted task holds the Impl so it can outlive the client. connect checks the
 * flag again after its awaits, so a close racing the setup becomes an error, and read uses the
 * flag to tell a read ended by close() from a dropped peer.
 */
#include "worker/web_socket.h"

#include <atomic>
#include <optional>

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/certs/root_certificates.h"
#include "support/url.h"

// Asio's TLS layer is compiled here, the only user of asio::ssl in the
// program (Asio itself is compiled once in support/asio_impl.cpp).
#include <boost/asio/ssl/impl/src.hpp>

namespace ravo::worker {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<ssl::stream<beast::tcp_stream>>;

// Completions arrive as tuples of error_code and result instead of exceptions, so each step can
// turn its own error into a Result that names the step.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

AppError socket_error(std::string_view step, const error_code& ec) {
    return AppError{ErrorKind::websocket, std::string(step) + ": " + ec.message()};
}

}  // namespace

struct WebSocketClient::Impl {
    Impl(asio::any_io_executor ex, WebSocketOptions opts)
        : strand(std::move(ex)), options(std::move(opts)), resolver(strand) {}

    asio::any_io_executor strand;
    WebSocketOptions options;
    tcp::resolver resolver;
    std::optional<ssl::context> tls_context;
    std::optional<PlainStream> plain;
    std::optional<TlsStream> tls;
    beast::flat_buffer buffer;
    std::atomic<bool> closed{false};

    // On the strand.
    void shut() {
        resolver.cancel();
        error_code ignored;
        if (plain) beast::get_lowest_layer(*plain).socket().close(ignored);
        if (tls) beast::get_lowest_layer(*tls).socket().close(ignored);
    }

    template <class Ws>
    asio::awaitable<Result<WebSocketMessage>> read_from(Ws& ws) {
        // The buffer is reused across reads, so without this the previous message's bytes would
        // come before this one.
        buffer.clear();
        auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
        (void)n;
        // This code means the peer's close frame arrived, and it is reported as a message, not an
        // error.
        if (ec == websocket::error::closed) co_return WebSocketMessage{WebSocketMessage::Kind::close, {}};
        // A peer that drops the connection without a close frame (eof, a
        // TLS stream cut short, a reset) is a read error, not an end.
        if (ec && closed) co_return WebSocketMessage{WebSocketMessage::Kind::end, {}};
        if (ec) co_return std::unexpected(socket_error("read", ec));
        WebSocketMessage message;
        message.kind = ws.got_text() ? WebSocketMessage::Kind::text : WebSocketMessage::Kind::binary;
        message.data = beast::buffers_to_string(buffer.data());
        co_return message;
    }

    template <class Ws>
    asio::awaitable<Result<void>> write_to(Ws& ws, const std::string& text) {
        // Marks outgoing frames as text. The setting stays on the stream for later writes.
        ws.text(true);
        auto [ec, n] = co_await ws.async_write(asio::buffer(text), use_tuple);
        (void)n;
        if (ec) co_return std::unexpected(socket_error("write", ec));
        co_return Result<void>{};
    }
};

WebSocketClient::WebSocketClient(asio::any_io_executor strand, WebSocketOptions options)
    : impl_(std::make_shared<Impl>(std::move(strand), std::move(options))) {}

WebSocketClient::~WebSocketClient() { close(); }

bool WebSocketClient::closed() const { return impl_->closed; }

void WebSocketClient::close() {
    // exchange lets only the first caller post shut(), so the destructor's call after an explicit
    // close() does nothing.
    if (impl_->closed.exchange(true)) return;
    // The lambda holds its own copy of the shared Impl, so shut() can still run after the client
    // has been destroyed.
    asio::post(impl_->strand, [impl = impl_] { impl->shut(); });
}

asio::awaitable<Result<void>> WebSocketClient::connect(std::string url_text) {
    auto& impl = *impl_;
    auto parsed = url::parse(url_text);
    if (!parsed || !parsed->host) co_return fail(ErrorKind::websocket, "invalid socket URL: " + url_text);
    const bool secure = parsed->scheme == "wss";
    if (!secure && parsed->scheme != "ws") co_return fail(ErrorKind::websocket, "unsupported socket scheme");
    std::string host = *parsed->host;
    // A bracketed IPv6 literal loses its brackets for lookup and SNI, so "[::1]" resolves as
    // "::1". The Host header below keeps the original form.
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    // With no explicit port, wss uses 443 and ws uses 80, and the Host header then carries no
    // port.
    const std::uint16_t port = parsed->port.value_or(secure ? 443 : 80);
    std::string host_header = *parsed->host;
    if (parsed->port) host_header += ":" + std::to_string(*parsed->port);
    // The request target is the path, or "/" when it is empty, plus "?query". For example, path
    // "/socket" with query "a=1" gives "/socket?a=1".
    std::string target = parsed->path.empty() ? "/" : parsed->path;
    if (parsed->query) target += "?" + *parsed->query;

    if (secure) {
        auto& context = impl.tls_context.emplace(ssl::context::tls_client);
        error_code ec;
        context.set_verify_mode(ssl::verify_peer, ec);
        auto roots = http::builtin_root_certificates();
        // Built-in roots are added only when the list is not empty, and the PEM set from the
        // options is added on top.
        if (!roots.empty()) context.add_certificate_authority(asio::buffer(roots.data(), roots.size()), ec);
        if (!impl.options.extra_root_certificates.empty())
            context.add_certificate_authority(asio::buffer(impl.options.extra_root_certificates), ec);
        if (ec) co_return std::unexpected(socket_error("tls setup", ec));
        impl.tls.emplace(impl.strand, context);
    } else {
        impl.plain.emplace(impl.strand);
    }
    // A close() made during setup is caught here, before any network work starts.
    if (impl.closed) co_return fail(ErrorKind::websocket, "connect: connection closed");

    auto [resolve_ec, endpoints] = co_await impl.resolver.async_resolve(host, std::to_string(port), use_tuple);
    if (resolve_ec) co_return std::unexpected(socket_error("resolve", resolve_ec));
    if (impl.closed) co_return fail(ErrorKind::websocket, "connect: connection closed");

    auto handshake = [&](auto& ws) -> asio::awaitable<Result<void>> {
        auto [connect_ec, endpoint] = co_await beast::get_lowest_layer(ws).async_connect(endpoints, use_tuple);
        (void)endpoint;
        if (connect_ec) co_return std::unexpected(socket_error("connect", connect_ec));
        // Only the TLS stream gets SNI and host-name checks. The choice is made at compile time
        // because the same lambda serves both stream types.
        if constexpr (std::is_same_v<std::decay_t<decltype(ws)>, TlsStream>) {
            auto& stream = ws.next_layer();
            // The server name is set before the TLS handshake. The verify callback checks the
            // certificate against the bare host, not the Host header with its port.
            if (!SSL_set_tlsext_host_name(stream.native_handle(), host.c_str()))
                co_return fail(ErrorKind::websocket, "tls setup: server name refused");
            stream.set_verify_callback(ssl::host_name_verification(host));
            auto [tls_ec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
            if (tls_ec) co_return std::unexpected(socket_error("tls handshake", tls_ec));
        }
        // The size cap is set before the handshake, so it covers every later read.
        ws.read_message_max(impl.options.max_message_bytes);
        auto [ws_ec] = co_await ws.async_handshake(host_header, target, use_tuple);
        if (ws_ec) co_return std::unexpected(socket_error("handshake", ws_ec));
        co_return Result<void>{};
    };
    Result<void> done;
    if (impl.tls)
        done = co_await handshake(*impl.tls);
    else
        done = co_await handshake(*impl.plain);
    // A handshake that succeeded while close() was racing it is still reported as a failure, so
    // the caller never goes on with a socket that is being shut.
    if (done && impl.closed) co_return fail(ErrorKind::websocket, "connect: connection closed");
    co_return done;
}

asio::awaitable<Result<WebSocketMessage>> WebSocketClient::read() {
    auto& impl = *impl_;
    // With neither stream emplaced, connect was never run or failed before it chose a stream.
    if (impl.tls) co_return co_await impl.read_from(*impl.tls);
    if (impl.plain) co_return co_await impl.read_from(*impl.plain);
    co_return fail(ErrorKind::websocket, "read: not connected");
}

asio::awaitable<Result<void>> WebSocketClient::write_text(std::string text) {
    auto& impl = *impl_;
    // A write after close() fails at once without touching the stream.
    if (impl.closed) co_return fail(ErrorKind::websocket, "write: connection closed");
    if (impl.tls) co_return co_await impl.write_to(*impl.tls, text);
    if (impl.plain) co_return co_await impl.write_to(*impl.plain, text);
    co_return fail(ErrorKind::websocket, "write: not connected");
}

}  // namespace ravo::worker
