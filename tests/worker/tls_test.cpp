// The WebSocket client's TLS: the peer must chain to a trusted root and
// match the host name; there is no way to turn either check off.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "fake_service.h"
#include "http/test_peer.h"
#include "socket_harness.h"
#include "support/runtime.h"
#include "test_support/temp_dir.h"
#include "worker/web_socket.h"

namespace ravo::worker {
namespace {

namespace asio = boost::asio;

using test::read_text;

// Each case starts a fresh TLS listener with one certificate, then connects a new client, choosing
// whether it also trusts the test CA; only a handshake that succeeds goes on to read a frame.
TEST(WebSocketTls, TrustsOnlyAVerifiedPeer) {
    test::TempDir dir;
    ASSERT_TRUE(test::make_test_certificates(dir.path()));
    ASSERT_TRUE(test::make_certificate_for_another_host(dir.path()));
    test::FakeService service;
    // Sets the raw frames the socket sends, so a successful connection must read back exactly
    // "0{}".
    test::socket_control(service, "PUT", "raw", {{"frames", {"0{}"}}});
    Runtime runtime(2);

    struct Case {
        const char* name;
        const char* certificate;
        std::string host;
        bool with_test_ca;
        std::optional<std::string> want_error_start;
    };
    const Case cases[] = {
        {"test CA trusted, IP in the certificate", "cert.pem", "127.0.0.1", true, std::nullopt},
        {"test CA trusted, host name in the certificate", "cert.pem", "localhost", true, std::nullopt},
        // only the built-in roots: the test CA is unknown
        {"unknown CA", "cert.pem", "127.0.0.1", false, "tls handshake: "},
        // a trusted chain for another name: the host name check refuses it
        {"host name mismatch", "other.pem", "127.0.0.1", true, "tls handshake: "},
        {"host name mismatch by name", "other.pem", "localhost", true, "tls handshake: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each PUT replaces the listener's certificate and reports the port it now listens on;
        // every case uses the same key.pem.
        auto tls = test::socket_control(service, "PUT", "tls",
                                        {{"cert", test::native_path(dir.path() / c.certificate)},
                                         {"key", test::native_path(dir.path() / "key.pem")}});
        ASSERT_TRUE(tls.contains("port")) << tls.dump();
        const std::string port = std::to_string(tls["port"].get<int>());
        WebSocketOptions options;
        // The test CA is added as PEM text on top of the built-in roots; in the unknown CA case it
        // is left out.
        if (c.with_test_ca) options.extra_root_certificates = read_text(dir.path() / "ca.pem");
        auto strand = asio::make_strand(runtime.context());
        auto client = std::make_shared<WebSocketClient>(strand, options);
        auto url = "wss://" + c.host + ":" + port + "/socket.io/?EIO=4&transport=websocket";
        // use_future makes co_spawn return a future, and get() blocks the test thread while the
        // connect runs on the runtime's strand.
        auto connected = asio::co_spawn(strand, client->connect(url), asio::use_future).get();
        if (!c.want_error_start) {
            ASSERT_TRUE(connected.has_value()) << connected.error().display();
            auto message = asio::co_spawn(strand, client->read(), asio::use_future).get();
            ASSERT_TRUE(message.has_value()) << message.error().display();
            EXPECT_EQ(message->data, "0{}");
        } else {
            ASSERT_FALSE(connected);
            // Only the "tls handshake: " prefix is compared; the rest of the message is not
            // checked.
            EXPECT_TRUE(connected.error().message.starts_with(*c.want_error_start)) << connected.error().message;
        }
    }
}

}  // namespace
}  // namespace ravo::worker
