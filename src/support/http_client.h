#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "support/result.h"

namespace ravo::http {

inline constexpr std::string_view default_user_agent = "RavoDesktopClient/0.1.0";
// Redirects followed in a row; one more fails the request.
inline constexpr int max_redirects = 10;
// A pooled connection idle for longer is not reused.
inline constexpr std::chrono::seconds pool_idle_timeout{90};
// The largest answer read whole into memory, unless a request sets its own
// limit. The service's answers are a few KB.
inline constexpr std::uint64_t default_answer_limit = 8 * 1024 * 1024;
// How long a transfer may go without moving a byte, in either direction.
inline constexpr std::chrono::seconds default_stall_limit{60};

// Header fields in the order they are sent or were received.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of `name` (ASCII case-insensitive), if any.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// "404 Not Found"; codes without a canonical reason read "599 <unknown status code>".
std::string status_text(int status);
// The canonical reason phrase ("Not Found"), if the code has one.
std::optional<std::string_view> reason_phrase(int status);

// A part of a multipart/form-data body. A file part is streamed from disk
// with its length announced; the file is opened when the request is sent.
struct FormPart {
    std::string name;
    std::string value;                         // text parts
    std::optional<std::filesystem::path> file;  // file parts: the bytes to send
    std::optional<std::string> file_name;      // the part's filename parameter
    std::optional<std::string> content_type;

    static FormPart text(std::string name, std::string value);
    static FormPart file_part(std::string name, std::filesystem::path path, std::string file_name,
                              std::string content_type);
};

// Bytes held in memory. Without a content type none is sent.
struct BytesBody {
    std::string bytes;
    std::optional<std::string> content_type;
};
struct FormBody {
    std::vector<FormPart> parts;
};
// A file streamed from disk in small reads, its size sent as Content-Length.
struct FileBody {
    std::filesystem::path path;
    std::optional<std::string> content_type;
};
using Body = std::variant<std::monostate, BytesBody, FormBody, FileBody>;

struct Response;

// Called on the curl thread once the head of the final response (after
// redirects) is in, before any body chunk; return false to abort the
// transfer. Copy what you need; never touch runtime state here.
using HeadHandler = std::function<bool(const Response& head)>;
// Called on the curl thread; return false to abort the transfer. Copy what
// you need and post it to the runtime; never touch runtime state here.
using ChunkHandler = std::function<bool(std::span<const std::byte>)>;

// Called on the curl thread with the absolute URL of each redirect before it
// is followed; a message refuses that hop (a `redirect` failure carrying it).
using RedirectRule = std::function<std::optional<std::string>(std::string_view target_url)>;

struct Request {
    std::string method = "GET";
    std::string url;
    // Sent after the client's own User-Agent and Accept ("*/*" unless set
    // here). Values must not contain line breaks.
    Headers headers;
    // Sent as "Authorization: Bearer <token>"; never carried to another host
    // on a redirect.
    std::optional<std::string> bearer_token;
    Body body;
    // Limit for the whole exchange, body included. None: no limit.
    std::optional<std::chrono::milliseconds> timeout;
    // Limit until the head of the final response arrives; the body that
    // follows has no limit from it. None: no limit.
    std::optional<std::chrono::milliseconds> head_timeout;
    HeadHandler on_head;
    // A rule of the caller's for every hop, on top of the client's own
    // (never from https to http, only http and https).
    RedirectRule redirect_rule;
    // When set, the body goes to this handler and is not buffered.
    ChunkHandler on_chunk;
    // Turn a 400-599 final status into a `status` failure; the body of such
    // a response is then not read.
    bool error_for_status = false;
    // Largest buffered body; more is a `body` failure. None: the client's
    // answer limit (HttpOptions::max_answer_bytes).
    std::optional<std::uint64_t> max_body_bytes;
    // Ask for a compressed body and decode it. Off by default, so sizes
    // seen by chunk handlers and limits are the bytes on the wire.
    bool accept_compressed = false;

    static Request get(std::string url);
    static Request make(std::string method, std::string url);
    // A JSON text body sent as application/json.
    static Request json(std::string method, std::string url, std::string json_text);

    Request& header(std::string name, std::string value);
    Request& bearer(std::string token);
};

struct Response {
    int status = 0;
    Headers headers;  // of the final response
    std::string url;  // the final URL, after redirects
    std::string body;  // empty when the body went to a chunk handler

    std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
    // Content-Length as announced, when present and a plain decimal.
    std::optional<std::uint64_t> content_length() const;
    bool is_success() const { return status >= 200 && status < 300; }
    // Like reqwest's: an `http` error for 400-599, nothing otherwise.
    Result<void> error_for_status() const;
};

// Why a request failed. `error` is the AppError to pass on: an `http` one
// whose message is the text the user sees, or for `file` the `io` error of
// the upload file.
enum class FailureKind : std::uint8_t {
    builder,    // the request could not be built (bad URL, header, method)
    file,       // an upload file could not be opened (`io` error)
    transport,  // connecting, TLS, sending, receiving the head
    timeout,    // the request's timeout or head timeout passed
    redirect,   // too many redirects, or a redirect refused by policy
    status,     // error_for_status and a 400-599 status
    body,       // reading the body failed or went over max_body_bytes
    aborted,    // a head or chunk handler returned false
    cancelled,  // the awaiting operation was cancelled, or the client closed
    stalled,    // no byte moved for the stall limit (HttpOptions::stall_limit)
};

struct Failure {
    FailureKind kind = FailureKind::transport;
    AppError error;
    int status = 0;  // the final status, when one arrived
};

using Outcome = std::expected<Response, Failure>;

// The text of a status error, e.g. "HTTP status client error (404 Not
// Found) for url (https://host/path)". Empty for statuses below 400 or
// from 600 up.
std::string status_error_text(int status, std::string_view url);

// The `http` error for a body that is not what the caller expected.
AppError decode_error();

// The limits of a JSON exchange: a request whose answer is read whole into
// memory (no chunk handler) and whose body is absent or a JSON text in
// memory ("application/json"), so that no call to a service that accepts
// and never answers can hang its caller. A request's own `timeout` wins
// over `whole`. Streamed transfers, file, form and raw byte uploads have
// no time limit but their own and the stall limit.
struct JsonLimits {
    // Name lookup, TCP and TLS.
    std::chrono::milliseconds connect{10'000};
    // The whole exchange, body included.
    std::chrono::milliseconds whole{30'000};
};

struct HttpOptions {
    std::string user_agent{default_user_agent};
    JsonLimits json_limits;
    // Every answer read whole into memory (no chunk handler) is refused past
    // this many bytes, unless its request sets max_body_bytes.
    std::uint64_t max_answer_bytes = default_answer_limit;
    // Every transfer fails as `stalled` once no byte has moved either way
    // for this long: connecting, sending, waiting for the head, reading the
    // body. The one wait left to a request's own head_timeout is the wait
    // for the head once the request body has gone out.
    std::chrono::milliseconds stall_limit{default_stall_limit};
    // PEM certificates trusted in addition to the built-in roots (tests use
    // a CA of their own). Verification itself cannot be turned off.
    std::string extra_root_certificates;
};

// The one HTTP client of the process: a libcurl multi handle driven by a
// thread of its own, whose connection pool all requests share. Safe to use
// from any thread. The destructor fails the requests still running with a
// `cancelled` failure and joins the curl thread; it never waits for a peer.
class HttpClient {
public:
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // A client that cannot be built is an `http` error.
    static Result<std::shared_ptr<HttpClient>> create(HttpOptions options = {});

    // For requests started from now on. Tests shorten them.
    void set_json_limits(JsonLimits limits);
    void set_stall_limit(std::chrono::milliseconds limit);

    // Completes on the awaiting coroutine's executor. Cancelling the
    // operation (e.g. losing an `||` race) abandons the transfer at once
    // with a `cancelled` failure. Race it only from a coroutine on a
    // strand: its completion and its cancellation hook then run one at a
    // time there, never on two threads at once.
    boost::asio::awaitable<Outcome> transfer(Request request);
    // `transfer` with the failure reduced to its AppError.
    boost::asio::awaitable<Result<Response>> send(Request request);

    // Block the calling thread. Never call them from a head or chunk
    // handler (those run on the curl thread).
    Outcome transfer_blocking(Request request);
    Result<Response> send_blocking(Request request);

    // Runs exactly once: on the curl thread, or on the calling thread when
    // the request cannot be started.
    using Completion = std::move_only_function<void(Outcome)>;
    // Starts a transfer and returns a function that abandons it (callable
    // from any thread, any number of times, also after completion).
    std::function<void()> start(Request request, Completion done);

    struct Core;

private:
    explicit HttpClient(std::shared_ptr<Core> core);
    std::shared_ptr<Core> core_;
};

}  // namespace ravo::http
