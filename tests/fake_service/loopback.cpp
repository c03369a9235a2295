#include "node_program.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

namespace ravo::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

const tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::address_v4::loopback(), port}; }

}  // namespace

std::optional<std::string> raw_exchange(std::uint16_t port, std::string_view bytes) {
    asio::io_context context;
    tcp::socket socket(context);
    boost::system::error_code ec;
    // A failed connection is the only case that gives no value; if the write fails, the code still
    // goes on to read.
    socket.connect(loopback(port), ec);
    if (ec) return std::nullopt;
    asio::write(socket, asio::buffer(bytes.data(), bytes.size()), ec);
    // Until the peer closes, or for 20 s at most: a peer that hangs gives
    // what it sent so far.
    std::string reply;
    // async_read finishes when the peer closes, and its handler ignores the error because end of
    // stream is how it normally ends. run_for returns once that handler has run, or after 20 s.
    asio::async_read(socket, asio::dynamic_buffer(reply), [](boost::system::error_code, std::size_t) {});
    context.run_for(std::chrono::seconds(20));
    return reply;
}

RawReply raw_http(std::uint16_t port, std::string_view method, std::string_view target, const std::string& body) {
    // Connection: close asks the server to close after its reply, which is the point where
    // raw_exchange stops reading.
    std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                          "Connection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    auto reply = raw_exchange(port, request);
    if (!reply) return {};
    RawReply out;
    auto space = reply->find(' ');
    // The status is the number after the first space of the status line, so "HTTP/1.1 404 Not
    // Found" gives 404; a reply with no space keeps status 0.
    if (space != std::string::npos) out.status = std::atoi(reply->c_str() + space + 1);
    auto head_end = reply->find("\r\n\r\n");
    // Without a blank line ending the head, the body stays empty.
    if (head_end != std::string::npos) {
        std::string head = reply->substr(0, head_end);
        std::string rest = reply->substr(head_end + 4);
        // Node answers the control calls chunked unless told the length.
        if (head.find("Transfer-Encoding: chunked") != std::string::npos ||
            head.find("transfer-encoding: chunked") != std::string::npos) {
            std::size_t at = 0;
            while (at < rest.size()) {
                auto line_end = rest.find("\r\n", at);
                if (line_end == std::string::npos) break;
                // Each chunk is a hex size line, then the data and CRLF; for example, "1a\r\n"
                // followed by 26 bytes and CRLF moves `at` by 4 + 26 + 2 = 32. A size of zero ends
                // the body.
                std::size_t size = std::stoul(rest.substr(at, line_end - at), nullptr, 16);
                if (size == 0) break;
                out.body += rest.substr(line_end + 2, size);
                at = line_end + 2 + size + 2;
            }
        } else {
            out.body = rest;
        }
    }
    return out;
}

int closed_port() {
    asio::io_context context;
    // Binding port 0 lets the OS choose a free port. The acceptor closes on return, so the port is
    // left with nothing listening on it.
    tcp::acceptor acceptor(context, loopback(0));
    return acceptor.local_endpoint().port();
}

struct RawPeer::State {
    explicit State(std::string text) : reply(std::move(text)), acceptor(context, loopback(0)) {}

    void accept() {
        // Each accepted socket goes into a shared Client that the handlers capture, which keeps
        // the socket and its buffer alive until the write has finished.
        acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            if (ec) return;
            auto client = std::make_shared<Client>(std::move(socket));
            // The reply is sent once the head ends with a blank line, or when the read fails; the
            // request body is not waited for.
            asio::async_read_until(client->socket, asio::dynamic_buffer(client->request), "\r\n\r\n",
                                   [this, client](boost::system::error_code, std::size_t) {
                                       asio::async_write(client->socket, asio::buffer(reply),
                                                         [client](boost::system::error_code, std::size_t) {
                                                             boost::system::error_code ignored;
                                                             // Shutting down both directions ends the reply for a
                                                             // client that reads until the connection closes.
                                                             client->socket.shutdown(tcp::socket::shutdown_both, ignored);
                                                         });
                                   });
            // The next accept is queued at once, so more than one client can be served.
            accept();
        });
    }

    struct Client {
        explicit Client(tcp::socket s) : socket(std::move(s)) {}
        tcp::socket socket;
        std::string request;
    };

    std::string reply;
    asio::io_context context;
    tcp::acceptor acceptor;
    std::thread thread;
};

RawPeer::RawPeer(std::string reply) : state_(std::make_unique<State>(std::move(reply))) {
    // The accept is queued before the thread runs the context, so run has work to do and does not
    // return straight away.
    state_->accept();
    state_->thread = std::thread([state = state_.get()] { state->context.run(); });
}

RawPeer::~RawPeer() {
    // stop makes run return even though an accept is still pending, so join does not wait forever.
    state_->context.stop();
    state_->thread.join();
}

std::uint16_t RawPeer::port() const { return state_->acceptor.local_endpoint().port(); }

}  // namespace ravo::test
