/*
 * Exercises the HTTP client against a local peer that speaks plain HTTP and HTTPS and answers each
 * request path with a scripted behaviour: echoing the request as JSON, redirecting, stalling,
 * streaming or returning a status. The fixture builds one test CA, one peer and one shared client
 * for the whole suite, and each test sends through them with the blocking calls, the coroutine
 * calls or start() with a completion. Helpers read the peer's JSON echo back into header values
 * and hash or encode bytes for comparison. Some tests build their own clients with different
 * options to check limits, stall detection and teardown while transfers are still in flight.
 */
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "http/probe_executor.h"
#include "http/test_peer.h"
#include "support/certs/root_certificates.h"
#include "support/http_client.h"
#include "support/runtime.h"
#include "test_support/env.h"
#include "test_support/file_contents.h"
#include "test_support/resident_memory.h"
#include "test_support/temp_dir.h"

namespace ravo::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Writes the bytes exactly, embedded NULs included, replacing any existing file; nothing here
// reports a failed open or write.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Gives the digest as 64 lowercase hex characters, two per byte, which is the form compared
// against the peer's "sha256" field.
std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    std::string out;
    for (unsigned char b : digest) out += fmt::format("{:02x}", b);
    return out;
}

// Every value the peer received for a header (rawHeaders keeps order and
// duplicates).
std::vector<std::string> received(const nlohmann::json& echo, std::string_view name) {
    std::vector<std::string> values;
    const auto& raw = echo.at("headers");
    for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
        auto key = raw[i].get<std::string>();
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
            values.push_back(raw[i + 1].get<std::string>());
    }
    return values;
}

std::string url_encode(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Runs the context on the calling thread until it has no work left, then takes the coroutine's
// result; get() rethrows anything the coroutine threw.
template <class T>
T run_on(asio::io_context& context, asio::awaitable<T> work) {
    auto future = asio::co_spawn(context, std::move(work), asio::use_future);
    // A context that ran out of work stays stopped, so a second run_on on the same context would
    // return at once without this restart.
    context.restart();
    context.run();
    return future.get();
}

// The peer, certificates and client are suite-wide statics set up once; only temp_ is fresh for
// each test.
class HttpClientTest : public ::testing::Test {
protected:
    // Order matters: the proxy variables are set before the client exists, the certificates before
    // the peer that serves them, and the CA file is read before the client that must trust it.
    static void SetUpTestSuite() {
        // A proxy from the environment would take our 127.0.0.1 traffic.
        test::set_env("NO_PROXY", "*");
        test::set_env("no_proxy", "*");
        certs_ = new test::TempDir();
        ASSERT_TRUE(test::make_test_certificates(certs_->path())) << "openssl could not make the test CA";
        peer_ = new test::TestPeer(certs_->path());
        ASSERT_TRUE(peer_->ok()) << "node tests/http/server.js did not start";
        HttpOptions options;
        options.extra_root_certificates = test::read_file(certs_->path() / "ca.pem");
        // The shared_ptr itself sits on the heap so that TearDownTestSuite decides when the client
        // goes away; value() unwraps the creation result.
        client_ = new std::shared_ptr<HttpClient>(HttpClient::create(options).value());
    }
    // The client is deleted first, so its transfers end while the peer is still up, and the
    // certificate folder goes last.
    static void TearDownTestSuite() {
        delete client_;
        delete peer_;
        delete certs_;
    }

    // These accessors dereference the statics, so they are only usable between suite setup and
    // teardown.
    static HttpClient& client() { return **client_; }
    static const test::TestPeer& peer() { return *peer_; }
    static std::filesystem::path certs() { return certs_->path(); }

    // Sends with send_blocking and parses the peer's JSON echo. On a transport failure it returns
    // an object with an empty headers array, so received() on it yields empty vectors instead of
    // throwing.
    static nlohmann::json echo(Request request) {
        auto response = client().send_blocking(std::move(request));
        EXPECT_TRUE(response) << response.error().display();
        if (!response) return nlohmann::json::object({{"headers", nlohmann::json::array()}});
        EXPECT_EQ(response->status, 200);
        return nlohmann::json::parse(response->body);
    }

    // transfer_blocking reports a Failure with a kind and status, unlike send_blocking. If the
    // request unexpectedly succeeds, a default Failure comes back so the test's own expectations
    // also fail. `with` lets a test use a client other than the suite's.
    static Failure failure_of(Request request, HttpClient& with = client()) {
        auto outcome = with.transfer_blocking(std::move(request));
        EXPECT_FALSE(outcome) << "succeeded with status " << outcome->status;
        return outcome ? Failure{} : outcome.error();
    }

    // Per-test folder for files that requests upload or that must be missing.
    test::TempDir temp_;

private:
    // Raw pointers because gtest's suite hooks are static and these objects need runtime setup;
    // inline statics need no definition outside the class.
    static inline test::TempDir* certs_ = nullptr;
    static inline test::TestPeer* peer_ = nullptr;
    static inline std::shared_ptr<HttpClient>* client_ = nullptr;
};

// Checks the headers the client adds on its own, then that a caller's header replaces a default
// rather than adding a second one.
TEST_F(HttpClientTest, SendsTheClientsOwnHeadersAndTheRequestsInOrder) {
    auto plain = echo(Request::get(peer().http("/echo")));
    EXPECT_EQ(plain.at("method"), "GET");
    EXPECT_EQ(received(plain, "User-Agent"), std::vector<std::string>{"RavoDesktopClient/0.1.0"});
    EXPECT_EQ(received(plain, "Accept"), std::vector<std::string>{"*/*"});
    // Compression is opt-in: sizes seen by callers are the bytes on the wire.
    EXPECT_TRUE(received(plain, "Accept-Encoding").empty());
    EXPECT_TRUE(received(plain, "Authorization").empty());

    auto request = Request::get(peer().http("/echo"));
    // header() returns the request, so calls chain; an empty value is still sent as a header with
    // an empty value, as the X-Empty check below shows.
    request.header("Accept", "application/json").header("X-Ravo-Machine-Id", "m-1").header("X-Empty", "");
    auto own = echo(std::move(request));
    EXPECT_EQ(received(own, "Accept"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(received(own, "X-Ravo-Machine-Id"), std::vector<std::string>{"m-1"});
    EXPECT_EQ(received(own, "X-Empty"), std::vector<std::string>{""});
}

// Each case gives the request and what the peer must see for method, body and Content-Type; an
// empty content_type means no Content-Type header at all.
TEST_F(HttpClientTest, MethodsAndBodiesReachThePeer) {
    struct Case {
        const char* name;
        Request request;
        std::string method, body, content_type;
    };
    Case cases[] = {
        // JSON with a bearer token: the common service call.
        {"POST json", Request::json("POST", peer().http("/echo"), R"({"refreshToken":"r"})").bearer("tok"), "POST",
         R"({"refreshToken":"r"})", "application/json"},
        // PATCH must not turn into POST although the body goes as post fields.
        {"PATCH json", Request::json("PATCH", peer().http("/echo"), R"({"connected":false})"), "PATCH",
         R"({"connected":false})", "application/json"},
        {"DELETE without body", Request::make("DELETE", peer().http("/echo")),
         "DELETE", "", ""},
        // Raw bytes without a type must not get curl's form-urlencoded type.
        {"POST bytes", [&] { auto r = Request::make("POST", peer().http("/echo"));
                             // The explicit length keeps the embedded NUL; built from the literal
                             // alone the string would stop at "a".
                             r.body = BytesBody{std::string("a\0b", 3), std::nullopt}; return r; }(),
         "POST", std::string("a\0b", 3), ""},
        {"PUT bytes", [&] { auto r = Request::make("PUT", peer().http("/echo"));
                            r.body = BytesBody{"put body", "text/plain"}; return r; }(),
         "PUT", "put body", "text/plain"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Read before the request is moved into echo(), after which c.request can no longer be
        // looked at.
        const bool bearer = c.request.bearer_token.has_value();
        auto got = echo(std::move(c.request));
        EXPECT_EQ(got.at("method"), c.method);
        EXPECT_EQ(got.at("body"), c.body);
        auto types = received(got, "Content-Type");
        EXPECT_EQ(types, c.content_type.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.content_type});
        // No Expect header reaches the peer for any body, so the body is sent without first
        // waiting for a 100 Continue.
        EXPECT_TRUE(received(got, "Expect").empty());
        if (bearer) {
            EXPECT_EQ(received(got, "Authorization"), std::vector<std::string>{"Bearer tok"});
        }
    }

    // A HEAD answer announces a length of 10 but carries no bytes, so content_length() comes from
    // the header while body stays empty.
    auto response = client().send_blocking(Request::make("HEAD", peer().http("/sized?size=10")));
    ASSERT_TRUE(response) << response.error().display();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->content_length(), 10u);
    EXPECT_EQ(response->body, "");
}

// With error_for_status set, statuses 400 to 599 become failures of kind status, and display()
// adds "HTTP error: " before the text; unknown codes such as 499 and 599 read "<unknown status
// code>".
TEST_F(HttpClientTest, ErrorStatusesReadLikeTheServicesOtherClients) {
    struct Case {
        int status;
        std::string text;  // after the URL is filled in
    };
    const auto url = [&](int status) { return peer().http("/status/" + std::to_string(status)); };
    const Case cases[] = {
        {404, "HTTP status client error (404 Not Found) for url (" + url(404) + ")"},
        {400, "HTTP status client error (400 Bad Request) for url (" + url(400) + ")"},
        {499, "HTTP status client error (499 <unknown status code>) for url (" + url(499) + ")"},
        {502, "HTTP status server error (502 Bad Gateway) for url (" + url(502) + ")"},
        {500, "HTTP status server error (500 Internal Server Error) for url (" + url(500) + ")"},
        {599, "HTTP status server error (599 <unknown status code>) for url (" + url(599) + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // The check is per request: the same URL without it comes back as an ordinary response
        // below.
        Request checked = Request::get(url(c.status));
        checked.error_for_status = true;
        auto failure = failure_of(std::move(checked));
        EXPECT_EQ(failure.kind, FailureKind::status);
        EXPECT_EQ(failure.status, c.status);
        EXPECT_EQ(failure.error.display(), "HTTP error: " + c.text);

        // Without the check the answer is a response; the helper gives the same text.
        auto response = client().send_blocking(Request::get(url(c.status)));
        ASSERT_TRUE(response) << response.error().display();
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->body, "status " + std::to_string(c.status));
        // error_for_status() on a response yields the same error the flag produces, so both paths
        // read alike.
        EXPECT_EQ(response->error_for_status(), fail(ErrorKind::http, c.text));
    }
    // 3xx without Location and 2xx are not errors.
    for (int status : {200, 204, 304, 399}) {
        // 304 and 399 are 3xx answers without a Location header, so nothing is followed and they
        // stay plain responses; 399 sits just below the error range.
        Request checked = Request::get(url(status));
        checked.error_for_status = true;
        auto response = client().send_blocking(std::move(checked));
        ASSERT_TRUE(response) << status << ": " << response.error().display();
        EXPECT_EQ(response->status, status);
    }
}

// Needs no peer: status_text builds "code reason", and status_error_text is empty outside 400 to
// 599, as the 399 and 600 cases show.
TEST(HttpStatusText, ReasonPhrasesAndRanges) {
    EXPECT_EQ(status_text(200), "200 OK");
    EXPECT_EQ(status_text(203), "203 Non Authoritative Information");  // the http crate's spelling
    EXPECT_EQ(status_text(418), "418 I'm a teapot");
    EXPECT_EQ(status_text(425), "425 <unknown status code>");
    EXPECT_EQ(status_error_text(399, "u"), "");  // below the error range
    EXPECT_EQ(status_error_text(600, "u"), "");  // above it
    EXPECT_EQ(status_error_text(429, "u"), "HTTP status client error (429 Too Many Requests) for url (u)");
    EXPECT_EQ(decode_error().display(), "HTTP error: error decoding response body");
}

TEST_F(HttpClientTest, FollowsTenRedirectsAndFailsOnTheEleventh) {
    // /redirect/N points to /redirect/N-1 until /redirect/0 answers "done", so N = 10 is ten hops
    // and the final url is that of /redirect/0.
    auto ten = client().send_blocking(Request::get(peer().http("/redirect/10")));
    ASSERT_TRUE(ten) << ten.error().display();
    EXPECT_EQ(ten->status, 200);
    EXPECT_EQ(ten->body, "done");
    EXPECT_EQ(ten->url, peer().http("/redirect/0"));

    // From 11 the tenth hop lands on /redirect/1; the eleventh would leave it, so the failure
    // names /redirect/1.
    auto failure = failure_of(Request::get(peer().http("/redirect/11")));
    EXPECT_EQ(failure.kind, FailureKind::redirect);
    EXPECT_EQ(failure.error.message,
              "error following redirect for url (" + peer().http("/redirect/1") + "): too many redirects");
}

// The token is sent to the host named in the first URL only; a redirect to another host name drops
// it even though both names reach the same peer.
TEST_F(HttpClientTest, AuthorizationStaysWithTheFirstHost) {
    struct Case {
        const char* name;
        std::string target;
        bool keeps_token;
    };
    const auto port = std::to_string(peer().http_port());
    const Case cases[] = {
        {"same host", "/echo", true},
        // "localhost" is another host name for the same peer: the token must not follow.
        {"other host", "http://localhost:" + port + "/echo", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The target goes in encoded as the url query value; "/echo" is a relative target and
        // stays on 127.0.0.1.
        auto request = Request::get(peer().http("/redirect-to?url=" + url_encode(c.target)));
        request.bearer("secret-token");
        auto got = echo(std::move(request));
        EXPECT_EQ(received(got, "Authorization").empty(), !c.keeps_token);
    }
}

TEST_F(HttpClientTest, VerifiesTlsAndNeverStepsDownToHttp) {
    auto secure = echo(Request::get(peer().https("/echo")));
    EXPECT_EQ(secure.at("method"), "GET");

    // The same peer through a client that only has the built-in roots.
    auto strict = HttpClient::create().value();
    auto untrusted = failure_of(Request::get(peer().https("/echo")), *strict);
    EXPECT_EQ(untrusted.kind, FailureKind::transport);
    EXPECT_TRUE(untrusted.error.message.starts_with("error sending request for url (" + peer().https("/echo") + "): "))
        << untrusted.error.message;

    struct Case {
        const char* name;
        std::string url;
        std::string refused_at;
    };
    // to_http is a path that redirects to plain http; via_https is a path that redirects to the
    // https form of to_http. The second case therefore goes http, then https, then is refused when
    // asked back down to http, at the https URL of to_http.
    const auto to_http = "/redirect-to?url=" + url_encode(peer().http("/echo"));
    const auto via_https = "/redirect-to?url=" + url_encode(peer().https(to_http));
    const Case cases[] = {
        {"https to http", peer().https(to_http), peer().https(to_http)},
        // Started on http, went up to https: coming back down is refused too.
        {"http to https to http", peer().http(via_https), peer().https(to_http)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto failure = failure_of(Request::get(c.url));
        EXPECT_EQ(failure.kind, FailureKind::redirect);
        EXPECT_EQ(failure.error.message, "error following redirect for url (" + c.refused_at +
                                             "): refusing to follow a redirect from https to http");
    }
    // Going up is fine.
    auto up = echo(Request::get(peer().http("/redirect-to?url=" + url_encode(peer().https("/echo")))));
    EXPECT_EQ(up.at("method"), "GET");
}

// 20 chunks of 1000 bytes with 2 ms between them; the handlers see them as they arrive and nothing
// is kept in the response body.
TEST_F(HttpClientTest, StreamsTheBodyToTheChunkHandler) {
    auto request = Request::get(peer().http("/stream?chunks=20&size=1000&delay=2"));
    std::vector<int> order;  // 0 = head, 1 = chunk
    std::size_t total = 0;
    std::set<int> values;
    // Returning true lets the transfer go on; the head handler runs exactly once and before any
    // chunk, which the order vector checks.
    request.on_head = [&](const Response& head) {
        order.push_back(0);
        return head.status == 200;
    };
    request.on_chunk = [&](std::span<const std::byte> chunk) {
        order.push_back(1);
        total += chunk.size();
        for (auto b : chunk) values.insert(static_cast<int>(b));
        return true;
    };
    auto response = client().send_blocking(std::move(request));
    ASSERT_TRUE(response) << response.error().display();
    EXPECT_EQ(total, 20000u);
    // Twenty distinct byte values across the streamed body.
    EXPECT_EQ(values.size(), 20u);
    EXPECT_EQ(response->body, "");  // not buffered
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), 0);
    EXPECT_EQ(std::count(order.begin(), order.end(), 0), 1);
}

TEST_F(HttpClientTest, HandlersCanAbortTheTransfer) {
    struct Case {
        const char* name;
        bool stop_at_head;
    };
    // A handler returning false ends the transfer early as an aborted failure that still carries
    // the 200 status from the head.
    for (const Case c : {Case{"chunk handler", false}, Case{"head handler", true}}) {
        SCOPED_TRACE(c.name);
        // 200 chunks 20 ms apart: reading it all would take 4 s.
        auto request = Request::get(peer().http("/stream?chunks=200&size=100&delay=20"));
        int chunks = 0;
        request.on_head = [&](const Response&) { return !c.stop_at_head; };
        // First call: 1 < 2 is true and reading goes on; second call: 2 < 2 is false and the
        // transfer stops, so two chunks were seen. Under stop_at_head no chunk is delivered.
        request.on_chunk = [&](std::span<const std::byte>) { return ++chunks < 2; };
        const auto started = Clock::now();
        auto failure = failure_of(std::move(request));
        // Finishing in under 2 s of a 4 s stream shows the abort stops the read rather than
        // draining it.
        EXPECT_LT(Clock::now() - started, 2s);
        EXPECT_EQ(failure.kind, FailureKind::aborted);
        EXPECT_EQ(failure.status, 200);
        EXPECT_EQ(chunks, c.stop_at_head ? 0 : 2);
    }
}

TEST_F(HttpClientTest, BufferedBodyLimit) {
    struct Case {
        std::uint64_t limit;
        bool fits;
    };
    // The body is 1000 bytes: test the limit on both sides.
    for (const Case c : {Case{999, false}, Case{1000, true}, Case{1001, true}}) {
        SCOPED_TRACE(c.limit);
        auto request = Request::get(peer().http("/sized?size=1000"));
        request.max_body_bytes = c.limit;
        auto outcome = client().transfer_blocking(std::move(request));
        ASSERT_EQ(outcome.has_value(), c.fits);
        if (c.fits) {
            EXPECT_EQ(outcome->body.size(), 1000u);
        } else {
            EXPECT_EQ(outcome.error().kind, FailureKind::body);
            EXPECT_EQ(outcome.error().error.message, "request or response body error for url (" +
                                                         peer().http("/sized?size=1000") +
                                                         "): response body is larger than 999 bytes");
        }
    }
}

TEST_F(HttpClientTest, AnswersHeldInMemoryHaveALimit) {
    HttpOptions options;
    // A client-wide cap on answers kept in memory, applying to every request that does not set
    // max_body_bytes.
    options.max_answer_bytes = 1000;
    auto small = HttpClient::create(options).value();
    struct Case {
        const char* why;
        std::size_t size;
        std::optional<std::uint64_t> own_limit;
        bool streamed;
        bool fits;
    };
    const Case cases[] = {
        {"limit - 1", 999, std::nullopt, false, true},
        {"the limit itself", 1000, std::nullopt, false, true},
        {"limit + 1 is refused", 1001, std::nullopt, false, false},
        {"a request's own limit wins", 1500, 2000, false, true},
        {"a chunk handler holds nothing, so nothing limits it", 5000, std::nullopt, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto url = peer().http("/sized?size=" + std::to_string(c.size));
        auto request = Request::get(url);
        request.max_body_bytes = c.own_limit;
        std::size_t streamed = 0;
        // The handler returns (streamed += size) > 0, which is true for any non-empty chunk, so it
        // only counts bytes and never stops the transfer.
        if (c.streamed) request.on_chunk = [&](std::span<const std::byte> chunk) { return (streamed += chunk.size()) > 0; };
        auto outcome = small->transfer_blocking(std::move(request));
        ASSERT_EQ(outcome.has_value(), c.fits);
        if (c.fits) {
            // A streamed answer leaves the body empty, so the count kept by the handler stands in
            // for body.size().
            EXPECT_EQ(c.streamed ? streamed : outcome->body.size(), c.size);
        } else {
            EXPECT_EQ(outcome.error().kind, FailureKind::body);
            EXPECT_EQ(outcome.error().error.message,
                      "request or response body error for url (" + url + "): response body is larger than 1000 bytes");
        }
    }

    // The client's default, against an answer far past it: refused, and the
    // memory it took stays near the limit, not the answer's size.
    for (const bool announced : {true, false}) {
        SCOPED_TRACE(announced ? "Content-Length" : "chunked");
        // 64 << 20 is 67108864 bytes; the chunked form below is 64 chunks of 1048576 bytes, the
        // same total without a Content-Length.
        constexpr std::size_t answer = 64 << 20;
        const auto url = announced ? peer().http("/sized?size=" + std::to_string(answer))
                                   : peer().http("/stream?chunks=64&size=1048576&delay=0");
        // The suite's client keeps its default cap, which the expected message gives as 8388608
        // bytes; resident growth must stay under 32 MiB, so the body is refused before all 64 MiB
        // are held. If growth cannot be measured, value_or(0) lets the memory check pass.
        test::ResidentGrowth memory;
        auto outcome = client().transfer_blocking(Request::get(url));
        EXPECT_LT(memory.growth().value_or(0), std::uint64_t{32} << 20) << "bytes more resident";
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().kind, FailureKind::body);
        EXPECT_EQ(outcome.error().error.message,
                  "request or response body error for url (" + url + "): response body is larger than 8388608 bytes");
    }
}

TEST_F(HttpClientTest, MultipartFormWithFileParts) {
    const auto replay = temp_.path() / "replay.osr";
    // 30 bytes spelled out because of the embedded NUL; the CRLF and the leading "--" put
    // boundary-like text inside the part, and the search below expects it back byte for byte.
    const std::string replay_bytes("osr\0\x01\x02 bytes\r\n--not-a-boundary", 30);
    write_file(replay, replay_bytes);

    auto request = Request::make("POST", peer().http("/echo"));
    request.bearer("tok");
    request.body = FormBody{{
        FormPart::file_part("replay", replay, "my replay.osr", "application/octet-stream"),
        FormPart::text("beatmapMd5", "abc123"),
        FormPart::text("resolution", "p1080"),
    }};
    auto got = echo(std::move(request));
    auto type = received(got, "Content-Type");
    ASSERT_EQ(type.size(), 1u);
    ASSERT_TRUE(type[0].starts_with("multipart/form-data; boundary=")) << type[0];
    EXPECT_TRUE(received(got, "Expect").empty());
    const auto body = got.at("body").get<std::string>();
    // Each part is found by its full Content-Disposition block; comparing the positions checks
    // that parts go out in the order given.
    const auto file_at = body.find("Content-Disposition: form-data; name=\"replay\"; filename=\"my replay.osr\"\r\n"
                                   "Content-Type: application/octet-stream\r\n\r\n" + replay_bytes + "\r\n");
    const auto md5_at = body.find("Content-Disposition: form-data; name=\"beatmapMd5\"\r\n\r\nabc123\r\n");
    const auto resolution_at = body.find("Content-Disposition: form-data; name=\"resolution\"\r\n\r\np1080\r\n");
    ASSERT_NE(file_at, std::string::npos) << body;
    ASSERT_NE(md5_at, std::string::npos) << body;
    ASSERT_NE(resolution_at, std::string::npos) << body;
    EXPECT_LT(file_at, md5_at);
    EXPECT_LT(md5_at, resolution_at);

    // A part whose file is gone fails before anything is sent.
    auto missing = Request::make("POST", peer().http("/echo"));
    // The file is opened before any bytes are sent, so the failure is of kind file and carries the
    // ENOENT I/O error rather than a transport one.
    missing.body = FormBody{{FormPart::file_part("replay", temp_.path() / "gone.osr", "gone.osr", "application/octet-stream")}};
    auto failure = failure_of(std::move(missing));
    EXPECT_EQ(failure.kind, FailureKind::file);
    EXPECT_EQ(failure.error, io_error(ENOENT));
}

TEST_F(HttpClientTest, PutStreamsAFileWithItsLength) {
    const auto video = temp_.path() / "output.mp4";
    // 300 * 1024 + 7 = 307207 bytes, not a multiple of a power-of-two buffer, so the last read is
    // a short one.
    std::string bytes(300 * 1024 + 7, '\0');  // several reads and curl buffers
    // Byte i is (i * 31) % 251, so i = 9 gives 28; the sequence does not line up with the buffer
    // size, so a dropped, repeated or misplaced block changes the SHA-256.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 31) % 251);
    write_file(video, bytes);

    auto request = Request::make("PUT", peer().http("/echo"));
    request.bearer("worker-token");
    request.header("Content-Type", "video/mp4")
        .header("Content-Length", std::to_string(bytes.size()))
        .header("X-Ravo-Attempt-Id", "attempt-1");
    request.body = FileBody{video, std::nullopt};
    auto got = echo(std::move(request));
    EXPECT_EQ(got.at("method"), "PUT");
    EXPECT_EQ(got.at("bodyLength"), bytes.size());
    EXPECT_EQ(got.at("sha256"), sha256_hex(bytes));
    // The caller's Content-Length reaches the peer once, not alongside a second one from the
    // client.
    EXPECT_EQ(received(got, "Content-Length"), std::vector<std::string>{std::to_string(bytes.size())});
    EXPECT_EQ(received(got, "Content-Type"), std::vector<std::string>{"video/mp4"});
    EXPECT_EQ(received(got, "X-Ravo-Attempt-Id"), std::vector<std::string>{"attempt-1"});
    EXPECT_TRUE(received(got, "Expect").empty());
    // No Transfer-Encoding: the file goes out with a fixed length, not chunked.
    EXPECT_TRUE(received(got, "Transfer-Encoding").empty());

    // Without a Content-Length header of the caller's, the file's size is sent.
    auto plain = Request::make("PUT", peer().http("/echo"));
    // The content type from FileBody becomes the header, and the length comes from the file's
    // size.
    plain.body = FileBody{video, "video/mp4"};
    auto got_plain = echo(std::move(plain));
    EXPECT_EQ(received(got_plain, "Content-Length"), std::vector<std::string>{std::to_string(bytes.size())});
    EXPECT_EQ(got_plain.at("sha256"), sha256_hex(bytes));

    auto missing = Request::make("PUT", peer().http("/echo"));
    missing.body = FileBody{temp_.path() / "none.mp4", std::nullopt};
    EXPECT_EQ(failure_of(std::move(missing)).error, io_error(ENOENT));
}

// timeout limits the whole transfer, head_timeout only the wait for the response head. Every peer
// delay of 3000 ms exceeds the 2500 ms bound checked below, so those failures come from the
// limits, not from the peer finishing.
TEST_F(HttpClientTest, TimeLimitsOfTheRequest) {
    struct Case {
        const char* name;
        std::string path;
        std::optional<std::chrono::milliseconds> timeout, head_timeout;
        bool succeeds;
    };
    const Case cases[] = {
        {"whole request, head late", "/slow-head?ms=3000", 200ms, std::nullopt, false},
        // The whole-request limit covers the body too.
        {"whole request, body late", "/slow-body?ms=3000", 300ms, std::nullopt, false},
        {"head limit, head late", "/slow-head?ms=3000", std::nullopt, 200ms, false},
        // The head limit ends with the head: a slow body after it is fine.
        {"head limit, body late", "/slow-body?ms=600", std::nullopt, 300ms, true},
        {"head limit met", "/slow-head?ms=100", std::nullopt, 2000ms, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = Request::get(peer().http(c.path));
        request.timeout = c.timeout;
        request.head_timeout = c.head_timeout;
        const auto started = Clock::now();
        auto outcome = client().transfer_blocking(std::move(request));
        EXPECT_LT(Clock::now() - started, 2500ms);
        ASSERT_EQ(outcome.has_value(), c.succeeds) << (outcome ? "" : outcome.error().error.message);
        if (!c.succeeds) {
            EXPECT_EQ(outcome.error().kind, FailureKind::timeout);
            EXPECT_EQ(outcome.error().error.message,
                      "error sending request for url (" + peer().http(c.path) + "): operation timed out");
        }
    }
}

// With stall_limit set, a transfer fails once no byte has moved either way for 500 ms, whatever
// the total time.
TEST_F(HttpClientTest, StalledTransfersFail) {
    HttpOptions options;
    options.stall_limit = 500ms;
    auto watched = HttpClient::create(options).value();
    // Larger than what the loopback's socket buffers take in without a reader.
    const auto video = temp_.path() / "output.mp4";
    // 48 << 20 = 50331648 bytes, so the upload must stall once the peer stops reading.
    write_file(video, std::string(48 << 20, 'v'));

    struct Case {
        const char* why;
        std::string path;
        std::string method = "GET";
        bool streamed = false;
        bool upload = false;
        std::optional<std::chrono::milliseconds> head_timeout = std::nullopt;
        // Also picks the message prefix: a stall before the head reads "error sending request",
        // one during the body "request or response body error". The upload counts as "head"
        // because no answer head ever arrives.
        std::string stalled_in = "";  // "head" or "body"; empty: it succeeds
    };
    const Case cases[] = {
        {"silent after the head and some body", "/hold?bytes=1000", "GET", false, false, std::nullopt, "body"},
        {"streamed, silent after the head", "/hold?bytes=0", "GET", true, false, std::nullopt, "body"},
        {"a peer that never answers", "/hang", "GET", false, false, std::nullopt, "head"},
        {"an upload the peer stops reading", "/no-read", "PUT", false, true, std::nullopt, "head"},
        // A head timeout governs the wait for the head, but not the body after it.
        {"silent body after a head timeout's head", "/hold?bytes=10", "GET", true, false, 5000ms, "body"},
        {"a late head under a head timeout", "/slow-head?ms=1200", "GET", false, false, 4000ms},
        {"a trickle with gaps under the limit", "/stream?chunks=10&size=10&delay=100", "GET", true},
        {"a slow body after the head, gap under the limit", "/slow-body?ms=150", "GET"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto request = Request::make(c.method, peer().http(c.path));
        if (c.streamed) request.on_chunk = [](std::span<const std::byte>) { return true; };
        if (c.upload) request.body = FileBody{video, "video/mp4"};
        request.head_timeout = c.head_timeout;
        const auto started = Clock::now();
        auto outcome = watched->transfer_blocking(std::move(request));
        // Each case must end within 4 s, so stalls are caught near the 500 ms limit and successes
        // do not hang.
        EXPECT_LT(Clock::now() - started, 4s);
        if (c.stalled_in.empty()) {
            EXPECT_TRUE(outcome) << outcome.error().error.message;
            continue;
        }
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().kind, FailureKind::stalled);
        const std::string prefix = c.stalled_in == "body" ? "request or response body error" : "error sending request";
        EXPECT_EQ(outcome.error().error.message,
                  prefix + " for url (" + peer().http(c.path) + "): the transfer stalled: no data moved for 500 ms");
    }
}

TEST_F(HttpClientTest, TransportAndBuilderFailures) {
    // A port with nothing listening, so the connection is refused and the failure is of kind
    // transport.
    const auto refused = "http://127.0.0.1:" + std::to_string(test::closed_port()) + "/x";
    auto failure = failure_of(Request::get(refused));
    EXPECT_EQ(failure.kind, FailureKind::transport);
    EXPECT_TRUE(failure.error.message.starts_with("error sending request for url (" + refused + "): "))
        << failure.error.message;

    struct Case {
        const char* name;
        Request request;
        std::string message;
    };
    Case cases[] = {
        {"not a URL", Request::get("not a url"), "builder error for url (not a url): "},
        {"scheme", Request::get("ftp://127.0.0.1/x"), "builder error for url (ftp://127.0.0.1/x): URL scheme ftp is not allowed"},
        // A line break in a value would smuggle in a header of its own.
        {"header value", Request::get(peer().http("/echo")).header("X-A", "a\r\nX-B: b"),
         "builder error for url (" + peer().http("/echo") + "): invalid HTTP header value"},
        {"bearer", Request::get(peer().http("/echo")).bearer("t\nX-B: b"),
         "builder error for url (" + peer().http("/echo") + "): invalid HTTP header value"},
        {"header name", Request::get(peer().http("/echo")).header("X A", "a"),
         "builder error for url (" + peer().http("/echo") + "): invalid HTTP header name"},
        {"method", Request::make("GET /x", peer().http("/echo")),
         "builder error for url (" + peer().http("/echo") + "): invalid HTTP method"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = failure_of(std::move(c.request));
        EXPECT_EQ(got.kind, FailureKind::builder);
        EXPECT_TRUE(got.error.message.starts_with(c.message)) << got.error.message;
    }
}

TEST_F(HttpClientTest, ReusesPooledConnections) {
    auto first = echo(Request::get(peer().http("/echo")));
    auto second = echo(Request::get(peer().http("/echo")));
    // The peer reports an identifier for the socket each request came in on; equal values mean the
    // second request reused the first connection.
    EXPECT_EQ(first.at("socket"), second.at("socket"));
}

// With accept_compressed the answer arrives gzip-encoded and is decoded to its 1200 bytes, keeping
// the Content-Encoding header; without it no encoding is asked for and the same 1200 bytes come
// plain.
TEST_F(HttpClientTest, CompressionOnlyWhenAsked) {
    auto request = Request::get(peer().http("/gzip"));
    request.accept_compressed = true;
    auto packed = client().send_blocking(std::move(request));
    ASSERT_TRUE(packed) << packed.error().display();
    EXPECT_EQ(packed->header("Content-Encoding"), "gzip");
    EXPECT_EQ(packed->body.size(), 1200u);  // decoded

    auto plain = client().send_blocking(Request::get(peer().http("/gzip")));
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->header("Content-Encoding"));
    EXPECT_EQ(plain->body.size(), 1200u);
}

TEST_F(HttpClientTest, ConcurrentCoroutinesCompleteOnTheirExecutor) {
    // A runtime of four threads, separate from the suite's client, which runs its transfers on its
    // own thread.
    Runtime runtime(4);
    constexpr int count = 16;
    std::vector<std::future<bool>> results;
    const auto started = Clock::now();
    for (int i = 0; i < count; ++i) {
        auto work = [](HttpClient& c, std::string url) -> asio::awaitable<bool> {
            auto response = co_await c.send(Request::get(url));
            auto executor = co_await asio::this_coro::executor;
            // Resumed on the runtime, not on the curl thread.
            const bool on_runtime = executor.target<asio::io_context::executor_type>()->running_in_this_thread();
            co_return response && response->body == "late" && on_runtime;
        };
        results.push_back(asio::co_spawn(runtime.context(), work(client(), peer().http("/slow-head?ms=300")),
                                         asio::use_future));
    }
    for (auto& result : results) EXPECT_TRUE(result.get());
    // Sixteen 300 ms answers one after another would take 4.8 s.
    EXPECT_LT(Clock::now() - started, 3500ms);
}

// A caller may destroy its context as soon as its coroutine has its result
// (a test's Runtime does, while the client lives on). The curl thread must be
// done with that context by then: no post still running, no work still held.
TEST_F(HttpClientTest, CallersContextIsFreeOnceTheResultArrives) {
    auto state = std::make_shared<test::ProbeState>();
    asio::io_context context;
    auto keep = asio::make_work_guard(context);
    // The runner records its thread id before running; the loop below waits for it, so the probe
    // is built only once the id is known. The work guard keeps run() from returning while the
    // context is idle between rounds.
    std::thread runner([&] {
        state->runner_thread = std::this_thread::get_id();
        context.run();
    });
    while (state->runner_thread.load() == std::thread::id()) std::this_thread::yield();
    const test::ProbeExecutor probe(state, context.get_executor());

    for (int round = 0; round < 3; ++round) {
        auto result = asio::co_spawn(probe, client().send(Request::get(peer().http("/echo"))), asio::use_future);
        auto response = result.get();
        ASSERT_TRUE(response) << response.error().display();
        // While torn_down is set, the probe's late count must stay zero: after the result nothing
        // may still run on or hold this context. Sleeping four times the probe's delay leaves room
        // for anything late to show up; exchange(0) also clears the count for the next round.
        state->torn_down = true;  // a real caller could destroy the context now
        std::this_thread::sleep_for(4 * state->delay);
        EXPECT_EQ(state->late.exchange(0), 0) << "round " << round;
        state->torn_down = false;
    }
    // Releasing the guard lets run() return once the queue is empty, so the join completes.
    keep.reset();
    runner.join();
}

TEST_F(HttpClientTest, LosingARaceAbandonsTheTransfer) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context context;
    const auto started = Clock::now();
    auto raced = [](HttpClient& c, std::string url) -> asio::awaitable<std::size_t> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 150ms);
        // The || operator waits for the first to finish and cancels the other; index 1 means the
        // timer won over a request that never gets an answer.
        auto winner = co_await (c.transfer(Request::get(url)) || timer.async_wait(asio::use_awaitable));
        co_return winner.index();
    };
    EXPECT_EQ(run_on(context, raced(client(), peer().http("/hang"))), 1u);
    // Well under a second after the 150 ms timer shows the losing transfer was dropped, not waited
    // for.
    EXPECT_LT(Clock::now() - started, 1s);

    // And the other way round: the answer wins and the timer is cancelled.
    auto fast = [](HttpClient& c, std::string url) -> asio::awaitable<std::size_t> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 5s);
        auto winner = co_await (c.transfer(Request::get(url)) || timer.async_wait(asio::use_awaitable));
        // Returns 0 only when the transfer won and succeeded; 9 marks either other outcome.
        co_return winner.index() == 0 && std::get<0>(winner).has_value() ? 0 : 9;
    };
    EXPECT_EQ(run_on(context, fast(client(), peer().http("/echo"))), 0u);

    // Abandoned at once, whether the curl thread has picked it up or not.
    for (int i = 0; i < 20; ++i) {
        std::promise<Outcome> done;
        // start() returns a callable that abandons the transfer; the completion still runs exactly
        // once, with a cancelled failure.
        auto abandon = client().start(Request::get(peer().http("/hang")), [&](Outcome o) { done.set_value(std::move(o)); });
        // Odd rounds wait 2 ms so the curl thread has likely picked the transfer up; even rounds
        // abandon it before that.
        if (i % 2) std::this_thread::sleep_for(2ms);
        abandon();
        auto future = done.get_future();
        ASSERT_EQ(future.wait_for(1s), std::future_status::ready);
        auto outcome = future.get();
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().kind, FailureKind::cancelled);
        EXPECT_EQ(outcome.error().error.message,
                  "error sending request for url (" + peer().http("/hang") + "): operation was canceled");
        abandon();  // again, after completion: nothing happens
    }
}

TEST_F(HttpClientTest, DestroyingTheClientNeverHangs) {
    HttpOptions options;
    options.extra_root_certificates = test::read_file(certs() / "ca.pem");
    // Creating and destroying idle clients must neither fail nor block.
    for (int i = 0; i < 20; ++i) {  // idle
        auto c = HttpClient::create(options);
        ASSERT_TRUE(c) << c.error().display();
    }
    for (int i = 0; i < 10; ++i) {  // busy: transfers that never get an answer
        auto c = HttpClient::create(options).value();
        std::promise<Outcome> first, second;
        c->start(Request::get(peer().http("/hang")), [&](Outcome o) { first.set_value(std::move(o)); });
        c->start(Request::get(peer().https("/stream?chunks=1000&size=10&delay=10")),
                 [&](Outcome o) { second.set_value(std::move(o)); });
        // Delays of 0 to 45 ms catch the transfers at different stages, one plain http and one
        // streamed over TLS.
        std::this_thread::sleep_for(std::chrono::milliseconds(i * 5));
        const auto started = Clock::now();
        // Destruction must return within a second, and every pending completion is called with a
        // cancelled failure ending "the HTTP client was closed".
        c.reset();
        EXPECT_LT(Clock::now() - started, 1s);
        for (auto* p : {&first, &second}) {
            auto outcome = p->get_future().get();
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error().kind, FailureKind::cancelled);
            EXPECT_TRUE(outcome.error().error.message.ends_with("): the HTTP client was closed"))
                << outcome.error().error.message;
        }
    }

    // The last owner of the client can be a completion, which runs on the
    // curl thread: the client then goes away on its own thread.
    for (int i = 0; i < 5; ++i) {
        auto c = HttpClient::create(options).value();
        auto* raw = c.get();
        std::promise<int> status;
        // The only owner moves into the completion, so c.reset() there destroys the client on its
        // own curl thread; raw keeps start() callable after the move.
        raw->start(Request::get(peer().http("/echo")), [c = std::move(c), &status](Outcome o) mutable {
            status.set_value(o ? o->status : -1);
            c.reset();
        });
        EXPECT_EQ(status.get_future().get(), 200);
    }
    // Or it runs before start() has returned: a request refused at once
    // completes on the caller's thread, inside start().
    for (int i = 0; i < 5; ++i) {
        auto c = HttpClient::create(options).value();
        auto* raw = c.get();
        std::optional<FailureKind> kind;
        // A URL that cannot be parsed fails inside start() on this thread, so kind is set and the
        // client already gone by the time start returns.
        auto abandon = raw->start(Request::get("not a url"), [c = std::move(c), &kind](Outcome o) mutable {
            kind = o ? std::nullopt : std::optional(o.error().kind);
            c.reset();
        });
        EXPECT_EQ(kind, FailureKind::builder);
        abandon();  // the client is gone: nothing happens
    }

    // A coroutine made while the client lived and first run after it went
    // away fails as closed; it never reads the destroyed client.
    {
        asio::io_context context;
        auto c = HttpClient::create(options).value();
        // Both coroutines are created while the client lives but first run in context.run(), after
        // the reset.
        auto late = asio::co_spawn(context, c->transfer(Request::get(peer().http("/echo"))), asio::use_future);
        auto late_send = asio::co_spawn(context, c->send(Request::get(peer().http("/echo"))), asio::use_future);
        c.reset();
        context.run();
        auto outcome = late.get();
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().kind, FailureKind::cancelled);
        auto sent = late_send.get();
        ASSERT_FALSE(sent);
        EXPECT_TRUE(sent.error().message.ends_with("): the HTTP client was closed")) << sent.error().message;
    }

    // A coroutine waiting on a client that goes away is resumed with the failure.
    asio::io_context context;
    auto c = HttpClient::create(options).value();
    auto waiting = asio::co_spawn(context, c->transfer(Request::get(peer().http("/hang"))), asio::use_future);
    std::thread runner([&] { context.run(); });
    // 50 ms gives the transfer time to start on the curl thread before the client is destroyed
    // beneath the waiting coroutine.
    std::this_thread::sleep_for(50ms);
    c.reset();
    auto outcome = waiting.get();
    runner.join();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, FailureKind::cancelled);
}

// Needs no peer: the built-in bundle is PEM text starting with a certificate.
TEST(BuiltinRootCertificates, HoldTheBuildMachinesBundle) {
    auto pem = builtin_root_certificates();
    EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----")) << pem.substr(0, 80);
    std::size_t count = 0;
    // Each search resumes one past the last match, so every BEGIN line is counted exactly once.
    for (auto at = pem.find("-----BEGIN CERTIFICATE-----"); at != pem.npos;
         at = pem.find("-----BEGIN CERTIFICATE-----", at + 1))
        ++count;
    EXPECT_GT(count, 50u);
}

}  // namespace
}  // namespace ravo::http
