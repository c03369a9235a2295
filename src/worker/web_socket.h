#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "support/result.h"

namespace ravo::worker {

struct WebSocketOptions {
    // PEM certificates trusted besides the built-in roots (tests use a CA of
    // their own). Peer and host-name verification cannot be turned off.
    std::string extra_root_certificates;
    // Largest incoming message; more fails the read.
    std::size_t max_message_bytes = 16 * 1024 * 1024;
};

struct WebSocketMessage {
    enum class Kind { text, binary, close, end };
    Kind kind = Kind::text;
    std::string data;
};

// One WebSocket client connection (ws:// or wss:// with SNI, peer and host
// name checks). Every member but close() must be called from a coroutine
// running on `strand`, the connection's one strand; one read and one write
// may be in flight at a time. close() may be called from any thread: it
// cancels the operations in flight (they end with an error) and closes the
// socket. The destructor closes without waiting for the peer.
class WebSocketClient {
public:
    WebSocketClient(boost::asio::any_io_executor strand, WebSocketOptions options = {});
    ~WebSocketClient();
    WebSocketClient(const WebSocketClient&) = delete;
    WebSocketClient& operator=(const WebSocketClient&) = delete;

    // Name lookup, TCP, TLS for wss and the WebSocket handshake, with no
    // headers of our own. Failures are `websocket` errors naming the step.
    boost::asio::awaitable<Result<void>> connect(std::string url);
    // The next message. The peer's close frame reads as `close`, a read that
    // close() ended as `end`; every other failure, the peer dropping the
    // connection without a close frame included, is a `websocket` error.
    boost::asio::awaitable<Result<WebSocketMessage>> read();
    boost::asio::awaitable<Result<void>> write_text(std::string text);
    void close();
    bool closed() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace ravo::worker
