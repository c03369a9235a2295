/*
 * Runs HTTP requests on one libcurl multi handle driven by a single thread owned by a shared Core.
 * A caller's start() prepares a Transfer (easy handle, headers, body sources) on its own thread,
 * then hands it over through `incoming` under the mutex and wakes the poll. The curl thread moves
 * it into `active`, performs, collects finished transfers, fails those past their head deadline or
 * stalled, and polls until the next deadline. Cancels arrive as ids in `cancels`. HttpClient
 * exposes the core through callbacks, asio coroutines and blocking calls; stopping fails
 * everything still queued or active.
 */
#include "support/http_client.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "support/certs/root_certificates.h"
#include "support/files.h"
#include "support/http_transfer.h"

namespace ravo::http {

namespace asio = boost::asio;
using namespace detail;

namespace {

// The characters HTTP allows in a token: letters, digits and the listed symbols.
bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
    // Empty is refused; used for methods and header names.
    return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

// Line breaks in a value would let it start a header (or a request) of its own.
bool is_header_value(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) == text.npos; }

// A request whose answer is read whole and whose body, if any, is JSON in
// memory: the exchanges with a service's REST API.
bool is_json_exchange(const Request& request) {
    // Streamed answers are delivered in pieces, so they are never JSON exchanges.
    if (request.on_chunk) return false;
    if (std::holds_alternative<std::monostate>(request.body)) return true;
    const auto* bytes = std::get_if<BytesBody>(&request.body);
    // Only an in-memory body typed application/json qualifies; file and form bodies never do.
    return bytes && bytes->content_type && lower(*bytes->content_type) == "application/json";
}

}  // namespace

// ---- the client core: the multi handle and its thread ---------------------

struct HttpClient::Core {
    HttpOptions options;
    std::string root_certificates;
    // Milliseconds; read when a request is prepared, on the caller's thread.
    std::atomic<std::int64_t> json_connect_ms{0};
    // The whole-request limit applied to JSON exchanges that name no timeout of their own.
    std::atomic<std::int64_t> json_whole_ms{0};
    // Copied into each transfer when it is prepared; never below 1 ms.
    std::atomic<std::int64_t> stall_ms{0};
    // Created in open(), cleaned up in the destructor.
    CURLM* multi = nullptr;
    std::thread thread;
    // Pre-incremented, so ids start at 1 and are unique per client.
    std::atomic<std::uint64_t> last_id{0};

    std::mutex mutex;  // guards what follows up to `active`
    bool stopping = false;
    // Prepared transfers not yet added to the multi handle.
    std::vector<std::unique_ptr<Transfer>> incoming;
    // Ids to abandon; an id no longer in `active` is ignored.
    std::vector<std::uint64_t> cancels;

    // Curl thread only.
    std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> active;

    explicit Core(HttpOptions opts) : options(std::move(opts)) {
        set_json_limits(options.json_limits);
        set_stall_limit(options.stall_limit);
        // Each easy handle points at this string without copying it, so it must stay unchanged
        // while transfers exist.
        root_certificates = std::string(builtin_root_certificates());
        if (!options.extra_root_certificates.empty()) {
            root_certificates += '\n';
            root_certificates += options.extra_root_certificates;
        }
    }

    ~Core() {
        if (multi) curl_multi_cleanup(multi);
    }

    void set_json_limits(JsonLimits limits) {
        json_connect_ms = limits.connect.count();
        json_whole_ms = limits.whole.count();
    }
    // For example, a limit of 0 or -5 ms becomes 1 ms.
    void set_stall_limit(std::chrono::milliseconds limit) { stall_ms = std::max<std::int64_t>(1, limit.count()); }
    JsonLimits json_limits() const {
        return {std::chrono::milliseconds(json_connect_ms.load()), std::chrono::milliseconds(json_whole_ms.load())};
    }

    Result<void> open(const std::shared_ptr<Core>& self) {
        multi = curl_multi_init();
        if (!multi) return fail(ErrorKind::http, "builder error: could not create the connection pool");
        // Lets several requests to one host share an HTTP/2 connection.
        curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
        try {
            // The thread keeps the core alive, so a client dropped on the
            // curl thread itself (from a completion) can let it run out.
            thread = std::thread([self] { self->run(); });
        } catch (const std::system_error& e) {
            return fail(ErrorKind::http, fmt::format("builder error: could not start the HTTP thread: {}", e.what()));
        }
        return {};
    }

    void stop() {
        {
            std::lock_guard lock(mutex);
            if (stopping) return;
            stopping = true;
            // Woken under the lock, so the curl thread cannot miss `stopping` between its check
            // and its poll.
            curl_multi_wakeup(multi);
        }
        if (!thread.joinable()) return;
        // Called from a completion on the curl thread itself, it cannot join; the thread finishes
        // that completion, sees `stopping` and ends, its own shared_ptr keeping the core alive.
        if (thread.get_id() == std::this_thread::get_id()) thread.detach();
        else thread.join();
    }

    void cancel(std::uint64_t id) {
        std::lock_guard lock(mutex);
        // After stop() nothing is queued; the curl thread fails every remaining transfer itself.
        if (stopping) return;
        cancels.push_back(id);
        curl_multi_wakeup(multi);
    }

    static void complete(std::unique_ptr<Transfer> transfer, Outcome outcome) {
        auto done = std::move(transfer->done);
        // `done` is moved out first so it survives the reset and runs only after the transfer's
        // resources are gone.
        transfer.reset();  // files closed and handle gone before the caller resumes
        try {
            if (done) done(std::move(outcome));
        } catch (...) {
            // A completion that throws must not take the curl thread down.
        }
    }

    void start(std::uint64_t id, std::shared_ptr<std::atomic<bool>> abandoned, Request request, Completion done) {
        auto transfer = std::make_unique<Transfer>();
        transfer->id = id;
        transfer->abandoned = std::move(abandoned);
        transfer->request = std::move(request);
        transfer->done = std::move(done);
        // Measured from start(), so preparation and queueing count against it.
        if (transfer->request.head_timeout) transfer->head_deadline = Clock::now() + *transfer->request.head_timeout;
        // A preparation failure completes on the caller's thread, before start() returns.
        if (auto prepared = prepare(*transfer); !prepared) {
            complete(std::move(transfer), std::unexpected(std::move(prepared.error())));
            return;
        }
        {
            std::lock_guard lock(mutex);
            if (!stopping) {
                incoming.push_back(std::move(transfer));
                curl_multi_wakeup(multi);
                return;
            }
        }
        // Copied because the transfer is moved into complete().
        auto url = transfer->request_url;
        complete(std::move(transfer), std::unexpected(sending_failure(FailureKind::cancelled, url, closed_text)));
    }

    std::expected<void, Failure> prepare(Transfer& t);
    std::expected<void, Failure> prepare_body(Transfer& t, bool& sends_body);
    void run();
    void abandon(std::uint64_t id, FailureKind kind, std::string_view detail);
    void collect_done();
    void expire_deadlines();
    int next_wait_ms() const;
};


std::expected<void, Failure> HttpClient::Core::prepare(Transfer& t) {
    auto& request = t.request;
    // The form of the URL used in every failure message.
    t.request_url = display_url(request.url);

    CURLU* parsed = curl_url();
    if (!parsed) return std::unexpected(builder_failure(t.request_url, "out of memory"));
    // Schemes this libcurl was built without parse too, so that every build
    // refuses them with the same message below.
    auto rc = curl_url_set(parsed, CURLUPART_URL, request.url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    // Stays empty when parsing fails; the parse error is reported first below.
    std::string scheme;
    if (rc == CURLUE_OK) {
        char* part = nullptr;
        if (curl_url_get(parsed, CURLUPART_SCHEME, &part, 0) == CURLUE_OK && part) scheme = lower(part);
        curl_free(part);
    }
    curl_url_cleanup(parsed);
    if (rc != CURLUE_OK) return std::unexpected(builder_failure(t.request_url, curl_url_strerror(rc)));
    if (scheme != "http" && scheme != "https")
        return std::unexpected(builder_failure(t.request_url, fmt::format("URL scheme {} is not allowed", scheme)));
    t.https_origin = scheme == "https";
    // A method such as "GET X" or an empty one is refused here.
    if (!is_token(request.method)) return std::unexpected(builder_failure(t.request_url, "invalid HTTP method"));

    t.easy = curl_easy_init();
    if (!t.easy) return std::unexpected(builder_failure(t.request_url, "could not create a transfer"));
    CURL* easy = t.easy;
    // Lets collect_done find the Transfer from the easy handle curl reports.
    curl_easy_setopt(easy, CURLOPT_PRIVATE, static_cast<void*>(&t));
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.error_buffer);
    // Keeps curl from using signals for timeouts, which a process with several threads cannot rely
    // on.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(max_redirects));
    // A chain that starts on https stays on https; Transfer::allow_redirect
    // also refuses the step down in a chain that started on http.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, t.https_origin ? "https" : "http,https");
    // Never CURLOPT_UNRESTRICTED_AUTH: Authorization stays with the first host.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // Both cleared so only the roots in the blob below are trusted.
    curl_easy_setopt(easy, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    curl_blob roots{root_certificates.data(), root_certificates.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &roots);
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(pool_idle_timeout.count()));
    // Only JSON exchanges get a connect limit (curl's default would be 300 s).
    const bool json_exchange = is_json_exchange(request);
    const auto limits = json_limits();
    // Curl treats 0 as no limit, so a zero limit is raised to 1 ms.
    const auto ms = [](std::chrono::milliseconds d) { return static_cast<long>(std::max<std::int64_t>(1, d.count())); };
    // Any other request gets INT_MAX milliseconds, in effect no connect limit.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, json_exchange ? ms(limits.connect) : static_cast<long>(INT_MAX));
    // A request's own timeout wins over the JSON whole limit.
    if (request.timeout) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, ms(*request.timeout));
    else if (json_exchange) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, ms(limits.whole));
    // An empty string asks curl to offer every encoding it supports and decode the answer.
    if (request.accept_compressed) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, static_cast<void*>(&t));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, static_cast<void*>(&t));
    // Streamed bodies move in large pieces: fewer callbacks and writes per
    // byte. Each transfer holds one such buffer, whatever the body's size.
    if (request.on_chunk) curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(stream_buffer_bytes));
    else if (!request.max_body_bytes) request.max_body_bytes = options.max_answer_bytes;
    t.stall_limit = std::chrono::milliseconds(stall_ms.load());
    // Turned on so on_transfer_info is called.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_transfer_info);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, static_cast<void*>(&t));

    bool sends_body = false;
    if (auto body = prepare_body(t, sends_body); !body) return body;
    // curl reports no upload total for a body of no bytes: it counts as sent.
    std::uint64_t body_bytes = t.mime ? 1 : 0;
    for (const auto& source : t.sources) body_bytes += source->size;
    if (const auto* bytes = std::get_if<BytesBody>(&request.body)) body_bytes += bytes->bytes.size();
    // For example, a GET has sends_body false and counts as sent; a POST of 10 bytes counts as
    // unsent until curl reports them.
    t.body_sent = !sends_body || body_bytes == 0;

    std::vector<std::string> lines;
    // A default Accept is added only when the caller gave none.
    if (!find_header(request.headers, "Accept")) lines.emplace_back("Accept: */*");
    for (const auto& [name, value] : request.headers) {
        if (!is_token(name)) return std::unexpected(builder_failure(t.request_url, "invalid HTTP header name"));
        if (!is_header_value(value)) return std::unexpected(builder_failure(t.request_url, "invalid HTTP header value"));
        // "Name:" would tell curl to drop the header; "Name;" sends it empty.
        lines.push_back(value.empty() ? name + ";" : name + ": " + value);
    }
    if (request.bearer_token) {
        // The token becomes a header value, so line breaks are refused in it as well.
        if (!is_header_value(*request.bearer_token))
            return std::unexpected(builder_failure(t.request_url, "invalid HTTP header value"));
        lines.push_back("Authorization: Bearer " + *request.bearer_token);
    }
    if (!t.content_type_line.empty()) lines.push_back(t.content_type_line);
    // curl would announce larger bodies with "Expect: 100-continue" and wait
    // for the server before sending; some servers never answer it.
    if (sends_body && !find_header(request.headers, "Expect")) lines.emplace_back("Expect:");
    for (const auto& line : lines) {
        // curl_slist_append returns null without freeing the old list, so `header_list` is
        // replaced only on success and keeps what was built so far.
        auto* list = curl_slist_append(t.header_list, line.c_str());
        if (!list) return std::unexpected(builder_failure(t.request_url, "out of memory"));
        t.header_list = list;
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.header_list);
    return {};
}

std::expected<void, Failure> HttpClient::Core::prepare_body(Transfer& t, bool& sends_body) {
    auto& request = t.request;
    CURL* easy = t.easy;
    const auto& method = request.method;

    // A Content-Type the caller set in the headers wins, though the body's own type is still
    // checked.
    auto content_type = [&](const std::optional<std::string>& type) -> std::expected<void, Failure> {
        if (type && !is_header_value(*type))
            return std::unexpected(builder_failure(t.request_url, "invalid HTTP header value"));
        if (find_header(request.headers, "Content-Type")) return {};
        // Without a type of its own, "Content-Type:" keeps curl from
        // sending application/x-www-form-urlencoded.
        t.content_type_line = type ? "Content-Type: " + *type : "Content-Type:";
        return {};
    };
    // PUT bodies and file bodies are read from a Source through read_source; the seek callback
    // lets curl rewind it when it has to send it again.
    auto upload = [&](std::unique_ptr<Source> source) {
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(source->size));
        curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(stream_buffer_bytes));
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, read_source);
        curl_easy_setopt(easy, CURLOPT_READDATA, static_cast<void*>(source.get()));
        curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, seek_source);
        curl_easy_setopt(easy, CURLOPT_SEEKDATA, static_cast<void*>(source.get()));
        t.sources.push_back(std::move(source));
        // CURLOPT_UPLOAD means PUT to curl, so any other method is set explicitly.
        if (method != "PUT") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    };

    // Without a body: HEAD asks for no answer body, GET is set plainly, POST sends zero bytes, PUT
    // uploads an empty source, and other methods go as they are.
    if (std::holds_alternative<std::monostate>(request.body)) {
        if (method == "HEAD") curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        else if (method == "GET") curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        else if (method == "POST") {
            sends_body = true;
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
            curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, "");
        } else if (method == "PUT") {
            sends_body = true;
            upload(memory_source({}));
        } else curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        return {};
    }
    if (method == "HEAD") return std::unexpected(builder_failure(t.request_url, "a HEAD request has no body"));
    sends_body = true;

    if (auto* bytes = std::get_if<BytesBody>(&request.body)) {
        if (auto typed = content_type(bytes->content_type); !typed) return typed;
        if (method == "PUT") {
            upload(memory_source(bytes->bytes));
        } else {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes->bytes.size()));
            // Not copied: curl reads the bytes from `request`, which the Transfer owns for as long
            // as the handle exists.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, bytes->bytes.data());
            // POSTFIELDS makes curl send POST; for example, PATCH is restored here.
            if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        return {};
    }
    if (auto* file = std::get_if<FileBody>(&request.body)) {
        // Opened before the type check, so a missing file is reported first.
        auto source = open_file_source(file->path);
        if (!source) return std::unexpected(std::move(source.error()));
        if (auto typed = content_type(file->content_type); !typed) return typed;
        upload(std::move(*source));
        return {};
    }

    auto& form = std::get<FormBody>(request.body);
    t.mime = curl_mime_init(easy);
    if (!t.mime) return std::unexpected(builder_failure(t.request_url, "out of memory"));
    for (const auto& spec : form.parts) {
        curl_mimepart* part = curl_mime_addpart(t.mime);
        if (!part) return std::unexpected(builder_failure(t.request_url, "out of memory"));
        curl_mime_name(part, spec.name.c_str());
        if (spec.file) {
            auto source = open_file_source(*spec.file);
            if (!source) return std::unexpected(std::move(source.error()));
            // The part reads from the source, which `t.sources` keeps alive with the transfer.
            curl_mime_data_cb(part, static_cast<curl_off_t>((*source)->size), read_source, seek_source, nullptr,
                              source->get());
            t.sources.push_back(std::move(*source));
            // Without a name of its own, a file part is named after the file.
            auto name = spec.file_name.value_or(files::path_text(spec.file->filename()));
            curl_mime_filename(part, name.c_str());
        } else {
            curl_mime_data(part, spec.value.data(), spec.value.size());
            // A filename makes an in-memory part look like a file upload.
            if (spec.file_name) curl_mime_filename(part, spec.file_name->c_str());
        }
        if (spec.content_type) curl_mime_type(part, spec.content_type->c_str());
    }
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, t.mime);
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    return {};
}

// Each turn drains `incoming` and `cancels` under the lock, then works without it. Cancels run
// after the additions, so a cancel queued with its transfer finds it in `active`.
void HttpClient::Core::run() {
    std::vector<std::unique_ptr<Transfer>> adding;
    std::vector<std::uint64_t> cancelling;
    for (;;) {
        {
            std::lock_guard lock(mutex);
            if (stopping) break;
            adding.swap(incoming);
            cancelling.swap(cancels);
        }
        for (auto& transfer : adding) {
            // Abandoned before the curl thread saw it: finished here without being added.
            if (transfer->abandoned && transfer->abandoned->load()) {
                auto url = transfer->request_url;
                complete(std::move(transfer),
                         std::unexpected(sending_failure(FailureKind::cancelled, url, cancelled_text)));
                continue;
            }
            if (auto rc = curl_multi_add_handle(multi, transfer->easy); rc != CURLM_OK) {
                auto url = transfer->request_url;
                complete(std::move(transfer),
                         std::unexpected(sending_failure(FailureKind::transport, url, curl_multi_strerror(rc))));
                continue;
            }
            // The stall clock starts when the transfer joins the multi handle, not when it was
            // prepared.
            transfer->last_progress = Clock::now();
            auto id = transfer->id;
            active.emplace(id, std::move(transfer));
        }
        adding.clear();
        for (auto id : cancelling) abandon(id, FailureKind::cancelled, cancelled_text);
        cancelling.clear();

        int running = 0;
        // Performs all ready I/O without waiting; finished transfers are collected just after.
        curl_multi_perform(multi, &running);
        collect_done();
        expire_deadlines();
        // Sleeps until socket activity, a wakeup or the nearest deadline.
        curl_multi_poll(multi, nullptr, 0, next_wait_ms(), nullptr);
    }

    {
        std::lock_guard lock(mutex);
        for (auto& transfer : incoming) adding.push_back(std::move(transfer));
        incoming.clear();
        cancels.clear();
    }
    for (auto& transfer : adding) {
        auto url = transfer->request_url;
        complete(std::move(transfer), std::unexpected(sending_failure(FailureKind::cancelled, url, closed_text)));
    }
    // Ids are copied first because abandon() removes entries from `active`.
    std::vector<std::uint64_t> ids;
    for (const auto& [id, transfer] : active) ids.push_back(id);
    for (auto id : ids) abandon(id, FailureKind::cancelled, closed_text);
}

void HttpClient::Core::abandon(std::uint64_t id, FailureKind kind, std::string_view detail) {
    auto node = active.extract(id);
    // A cancel that arrives after completion lands here and does nothing.
    if (node.empty()) return;  // already finished
    auto& transfer = node.mapped();
    // Removed from the multi handle before complete() resets the transfer, which closes its files
    // and frees the handle.
    curl_multi_remove_handle(multi, transfer->easy);
    // A stall after the head is one of the body.
    auto out = kind == FailureKind::stalled && transfer->head_done
                   ? body_failure(kind, transfer->current_url(), detail)
                   : sending_failure(kind, transfer->current_url(), detail);
    // The status, if the head had arrived, goes with the failure.
    out.status = transfer->response.status;
    complete(std::move(transfer), std::unexpected(std::move(out)));
}

void HttpClient::Core::collect_done() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        const CURLcode rc = message->data.result;  // the message dies with the removal
        Transfer* raw = nullptr;
        // The Transfer stored with CURLOPT_PRIVATE in prepare().
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &raw);
        auto node = active.extract(raw->id);
        curl_multi_remove_handle(multi, easy);
        // The handle is removed from the multi even when the transfer is no longer in `active`.
        if (node.empty()) continue;
        // conclude() turns curl's result code and the received answer into the Outcome.
        auto outcome = node.mapped()->conclude(rc);
        complete(std::move(node.mapped()), std::move(outcome));
    }
}

// Ids are collected first because abandon() changes `active`. A missed head deadline is checked
// before a stall and wins over it.
void HttpClient::Core::expire_deadlines() {
    const auto now = Clock::now();
    std::vector<std::uint64_t> expired;
    std::vector<std::pair<std::uint64_t, std::chrono::milliseconds>> stalled;
    for (const auto& [id, transfer] : active) {
        if (transfer->head_deadline && !transfer->head_done && *transfer->head_deadline <= now) expired.push_back(id);
        else if (transfer->watching_stall() && now - transfer->last_progress >= transfer->stall_limit)
            stalled.emplace_back(id, transfer->stall_limit);
    }
    for (auto id : expired) abandon(id, FailureKind::timeout, timed_out_text);
    for (const auto& [id, limit] : stalled) abandon(id, FailureKind::stalled, stalled_text(limit));
}

int HttpClient::Core::next_wait_ms() const {
    // New work and cancels wake the poll; the cap only bounds a lost wakeup.
    auto wait = std::chrono::milliseconds(10'000);
    const auto now = Clock::now();
    auto until = [&](Clock::time_point deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        // For example, a deadline 250 ms away lowers the wait from 10000 to 250; a deadline
        // already passed gives 0, so the poll returns at once.
        wait = std::clamp(left, std::chrono::milliseconds(0), wait);
    };
    for (const auto& [id, transfer] : active) {
        if (transfer->head_deadline && !transfer->head_done) until(*transfer->head_deadline);
        if (transfer->watching_stall()) until(transfer->last_progress + transfer->stall_limit);
    }
    return static_cast<int>(wait.count());
}

// ---- the public face --------------------------------------------------------

HttpClient::HttpClient(std::shared_ptr<Core> core) : core_(std::move(core)) {}

// Stored in atomics; requests prepared afterwards use the new limits, those already prepared keep
// theirs.
void HttpClient::set_json_limits(JsonLimits limits) { core_->set_json_limits(limits); }

void HttpClient::set_stall_limit(std::chrono::milliseconds limit) { core_->set_stall_limit(limit); }

// The core may live on briefly: the curl thread holds its own reference until it ends.
HttpClient::~HttpClient() { core_->stop(); }

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpOptions options) {
    static std::once_flag once;
    static CURLcode global = CURLE_OK;
    // Global init runs once per process; its result is kept, so after a failure every later
    // create() fails too.
    std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (global != CURLE_OK) return fail(ErrorKind::http, fmt::format("builder error: {}", curl_easy_strerror(global)));
    const auto* info = curl_version_info(CURLVERSION_NOW);
    // Only https and http are allowed, so a libcurl without TLS is refused outright.
    if (!info || !(info->features & CURL_VERSION_SSL))
        return fail(ErrorKind::http, "builder error: libcurl has no TLS support");

    auto core = std::make_shared<Core>(std::move(options));
    if (auto opened = core->open(core); !opened) return std::unexpected(std::move(opened.error()));
    // The constructor is private; create() is the only way to get a client, so open() has always
    // run.
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(core)));
}

namespace {

// Abandons transfer `id`: the flag covers a transfer not yet on the curl
// thread, the queued id one already running there.
auto abandoner(const std::shared_ptr<HttpClient::Core>& core, std::uint64_t id,
               std::shared_ptr<std::atomic<bool>> flag) {
    // Holds the core weakly, so a stored canceller keeps no client alive; once the core is gone
    // only the flag is set.
    return [weak = std::weak_ptr<HttpClient::Core>(core), id, flag = std::move(flag)] {
        // Set first, so a transfer still in `incoming` is dropped by run() even before the queued
        // cancel is read.
        flag->store(true);
        if (auto alive = weak.lock()) alive->cancel(id);
    };
}

// Hands a coroutine's outcome from the curl thread back to its executor.
// The caller may tear that executor's context down as soon as the handler has
// run, so the curl thread must be done with the context by then: it posts
// through a copy that counts no work, the count that keeps the context
// running moves into the posted function (released where the handler runs),
// and the handler waits at `gate` until post() has returned.
template <class Work, class Handler>
void resume_on(Work work, Handler handler, Outcome outcome) {
    auto gate = std::make_shared<std::mutex>();
    // Held until resume_on returns, which is after post() has returned.
    std::unique_lock posting(*gate);
    {
        auto target = asio::prefer(work, asio::execution::outstanding_work.untracked);
        asio::post(target, [gate, work = std::move(work), handler = std::move(handler),
                            outcome = std::move(outcome)]() mutable {
            { std::lock_guard passed(*gate); }
            std::move(handler)(std::move(outcome));
        });
    }
}

}  // namespace

// The returned function may be called at any time, even after the transfer has finished or the
// client is gone.
std::function<void()> HttpClient::start(Request request, Completion done) {
    // The completion may drop the last owner of this client before start()
    // returns (on the curl thread, or here for a request refused at once):
    // nothing of `this` is read after the hand-over.
    auto core = core_;
    // The id is fixed before the transfer exists, so the canceller can name it.
    const auto id = ++core->last_id;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto abandon = abandoner(core, id, flag);
    core->start(id, std::move(flag), std::move(request), std::move(done));
    return abandon;
}

// Both coroutines take the core by value before they first suspend: a client
// dropped while the coroutine waits to start must not leave it reading a
// destroyed `this`.
asio::awaitable<Outcome> HttpClient::transfer(Request request) {
    // The core and request are parameters, so they live in the coroutine frame rather than being
    // read from `this`.
    return [](std::shared_ptr<Core> core, Request request) -> asio::awaitable<Outcome> {
        // `request` is referenced from that frame, which is alive while the initiation runs during
        // the co_await.
        auto initiate = [core, &request](auto handler) {
            const auto id = ++core->last_id;
            auto flag = std::make_shared<std::atomic<bool>>(false);
            // The cancellation hook is in place before the transfer can finish,
            // so it never races with the completion clearing the slot.
            auto slot = asio::get_associated_cancellation_slot(handler);
            // Only a handler with a connected slot can be cancelled; otherwise no hook is
            // installed.
            if (slot.is_connected())
                slot.assign([abandon = abandoner(core, id, flag)](asio::cancellation_type) { abandon(); });
            // Tracked work keeps the handler's execution context from running out while the
            // transfer is on the curl thread.
            auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
            core->start(id, std::move(flag), std::move(request),
                        [handler = std::move(handler), work = std::move(work)](Outcome outcome) mutable {
                            resume_on(std::move(work), std::move(handler), std::move(outcome));
                        });
        };
        co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(initiate,
                                                                                               asio::use_awaitable);
    }(core_, std::move(request));
}

asio::awaitable<Result<Response>> HttpClient::send(Request request) {
    return [](asio::awaitable<Outcome> pending) -> asio::awaitable<Result<Response>> {
        auto outcome = co_await std::move(pending);
        // Only the error of the Failure is kept; its other details are dropped.
        if (!outcome) co_return std::unexpected(std::move(outcome.error().error));
        co_return std::move(*outcome);
    }(transfer(std::move(request)));
}

// Called from a completion on the curl thread it would wait forever for queued transfers, since
// only that thread completes them.
Outcome HttpClient::transfer_blocking(Request request) {
    std::promise<Outcome> promise;
    auto future = promise.get_future();
    // `promise` is captured by reference; future.get() below waits until the completion has set
    // it.
    start(std::move(request), [&promise](Outcome outcome) { promise.set_value(std::move(outcome)); });
    return future.get();
}

Result<Response> HttpClient::send_blocking(Request request) {
    auto outcome = transfer_blocking(std::move(request));
    // As in send(), only the error of a failed transfer is returned.
    if (!outcome) return std::unexpected(std::move(outcome.error().error));
    return std::move(*outcome);
}

}  // namespace ravo::http
