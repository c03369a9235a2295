/*
 * Feeds request bodies to libcurl and collects what it answers for one transfer. A Source holds
 * either bytes in memory or an open file of known size, and it answers curl's read and seek
 * callbacks. A Transfer receives curl's header, write and progress callbacks through the free
 * functions at the end, which cast the user pointer back and trap exceptions. Header lines build
 * the head block by block, skipping interim and redirect blocks, until finish_head fixes the
 * status, headers and final URL. Body bytes then go to the chunk handler or the buffer, and
 * conclude maps the outcome to a Response or a FailureKind.
 */
#include "support/http_transfer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <utility>

#include <fmt/format.h>

namespace ravo::http::detail {

// ---- upload sources --------------------------------------------------------

Source::~Source() {
    // Only file sources hold a stream to close; memory sources have none.
    if (file) std::fclose(file);
}

// Clamps the request to what is left of the announced size, so reads stop exactly at `size`, and a
// return of 0 tells curl the body is complete. Example: with size 10, offset 8 and room 16384, 2
// bytes are copied.
std::size_t Source::read(char* out, std::size_t room) {
    const auto left = size - offset;
    if (room > left) room = static_cast<std::size_t>(left);
    if (!file) {
        std::copy_n(bytes.data() + offset, room, out);
        offset += room;
        return room;
    }
    // Straight into curl's buffer, in one read where the file allows.
    const auto total = std::fread(out, 1, room, file);
    // A short read is either an I/O error, kept as errno (EIO when errno is zero), or a file that
    // shrank after fstat, kept as ended_early. conclude turns either one into a transport failure
    // with that wording.
    if (total < room) {
        if (std::ferror(file)) read_errno = errno ? errno : EIO;
        else ended_early = true;
        // Sending less than the announced length would leave the
        // peer waiting for the rest.
        return CURL_READFUNC_ABORT;
    }
    offset += total;
    return total;
}

// Called when curl needs to rewind the upload, for example to send the body again. Positions past
// the end are refused.
bool Source::seek(std::uint64_t to) {
    if (to > size) return false;
    if (file) {
#ifdef _WIN32
        if (_fseeki64(file, static_cast<__int64>(to), SEEK_SET) != 0) return false;
#else
        if (fseeko(file, static_cast<off_t>(to), SEEK_SET) != 0) return false;
#endif
    }
    // For memory sources only the offset moves; for files the stream position and the offset stay
    // in step.
    offset = to;
    return true;
}

// The size is taken once, by fstat on the open handle, so the announced length matches the file as
// opened. Source::read fails the transfer if fewer bytes arrive later.
std::expected<std::unique_ptr<Source>, Failure> open_file_source(const std::filesystem::path& path) {
    auto source = std::make_unique<Source>();
#ifdef _WIN32
    source->file = _wfopen(path.c_str(), L"rb");
#else
    source->file = std::fopen(path.c_str(), "rb");
#endif
    if (!source->file) return std::unexpected(Failure{FailureKind::file, io_error(errno), 0});
#ifdef _WIN32
    struct _stat64 info {};
    if (_fstat64(_fileno(source->file), &info) != 0)
#else
    struct stat info {};
    if (fstat(fileno(source->file), &info) != 0)
#endif
        return std::unexpected(Failure{FailureKind::file, io_error(errno), 0});
    // Anything that is not a regular file is refused and reported as EISDIR, since its size cannot
    // be announced up front.
    if ((info.st_mode & S_IFMT) != S_IFREG) return std::unexpected(Failure{FailureKind::file, io_error(EISDIR), 0});
    source->size = static_cast<std::uint64_t>(info.st_size);
    return source;
}

std::unique_ptr<Source> memory_source(std::string_view bytes) {
    auto source = std::make_unique<Source>();
    source->bytes = bytes;
    source->size = bytes.size();
    return source;
}

// curl's read callback: size * count is the room left in curl's buffer.
size_t read_source(char* buffer, size_t size, size_t count, void* user) {
    return static_cast<Source*>(user)->read(buffer, size * count);
}

// Only absolute seeks to a non-negative offset are handled. CANTSEEK lets curl try another way,
// while FAIL (past the end, or the stream refused) ends the transfer.
int seek_source(void* user, curl_off_t offset, int origin) {
    if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
    return static_cast<Source*>(user)->seek(static_cast<std::uint64_t>(offset)) ? CURL_SEEKFUNC_OK
                                                                                : CURL_SEEKFUNC_FAIL;
}

// ---- one transfer ----------------------------------------------------------

template <class Handler, class Arg>
bool Transfer::run_handler(const Handler& handler, Arg&& arg) {
    // An exception from a handler becomes an `aborted` failure carrying its text, instead of
    // escaping into curl's C frames. A plain false becomes `aborted` with the fixed text and the
    // current status.
    bool go_on = false;
    try {
        go_on = handler(std::forward<Arg>(arg));
    } catch (const std::exception& e) {
        failure = body_failure(FailureKind::aborted, response.url, e.what());
        return false;
    }
    if (!go_on) {
        failure = body_failure(FailureKind::aborted, response.url, aborted_text);
        failure->status = response.status;
    }
    return go_on;
}

Transfer::~Transfer() {
    // The easy handle uses the mime tree and the header list until it is gone.
    if (easy) curl_easy_cleanup(easy);
    if (mime) curl_mime_free(mime);
    if (header_list) curl_slist_free_all(header_list);
}

// Falls back to the URL the request was made with when curl has no effective URL.
std::string Transfer::current_url() const {
    char* url = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) return display_url(url);
    return request_url;
}

// Runs when the blank line that ends the final head arrives, or from on_body or conclude when no
// such line closed the head. Resetting head_deadline ends the head timeout, so the body gets no
// limit from it.
bool Transfer::finish_head() {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    head_done = true;
    head_deadline.reset();
    response.status = static_cast<int>(code);
    response.headers = std::move(block_headers);
    response.url = current_url();
    // The status check runs before on_head. With error_for_status set, the handler never sees a
    // 400-599 head, and returning false stops curl before any body is read.
    if (request.error_for_status) {
        if (auto text = status_error_text(response.status, response.url); !text.empty()) {
            failure = detail::failure(FailureKind::status, std::move(text), response.status);
            return false;
        }
    }
    if (request.on_head && !run_handler(request.on_head, response)) return false;
    return true;
}

// Resolves the Location against the current effective URL with curl's parser, giving the target's
// scheme and absolute URL; a relative target such as "/next" becomes absolute. If anything fails
// to parse, the hop is allowed.
bool Transfer::allow_redirect(std::string_view location) {
    char* current = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK || !current) return true;
    CURLU* handle = curl_url();
    if (!handle) return true;
    std::string target(location);
    std::string scheme;
    if (curl_url_set(handle, CURLUPART_URL, current, 0) == CURLUE_OK &&
        curl_url_set(handle, CURLUPART_URL, target.c_str(), 0) == CURLUE_OK) {
        char* part = nullptr;
        if (curl_url_get(handle, CURLUPART_SCHEME, &part, 0) == CURLUE_OK && part) scheme = lower(part);
        curl_free(part);
        part = nullptr;
        if (curl_url_get(handle, CURLUPART_URL, &part, 0) == CURLUE_OK && part) target = part;
        curl_free(part);
    }
    curl_url_cleanup(handle);
    if (scheme.empty()) return true;  // curl reports an unusable Location itself
    const bool from_https = lower(std::string_view(current).substr(0, 6)) == "https:";
    // The downgrade check runs before the scheme check, so a hop from https to ftp is reported as
    // a downgrade, not as a forbidden scheme.
    if (from_https && scheme != "https") {
        failure = redirect_failure(display_url(current),
                                   fmt::format("refusing to follow a redirect from https to {}", scheme));
        return false;
    }
    if (scheme != "http" && scheme != "https") {
        failure = redirect_failure(display_url(current), fmt::format("URL scheme {} is not allowed", scheme));
        return false;
    }
    // The caller's rule sees only hops the client's own checks already passed, and it receives the
    // resolved absolute URL.
    if (request.redirect_rule) {
        if (auto refused = request.redirect_rule(target)) {
            failure = redirect_failure(display_url(current), *refused);
            return false;
        }
    }
    return true;
}

// Every header byte counts as progress for the stall watch. Once the head is done, further lines
// are trailers and are ignored.
bool Transfer::on_header_line(std::string_view line) {
    last_progress = Clock::now();
    if (head_done) return true;  // trailers
    // A status line opens a new block, so headers from an earlier interim or redirect block are
    // dropped.
    if (line.starts_with("HTTP/")) {
        block_headers.clear();
        return true;
    }
    if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        // 1xx responses such as 100 Continue are discarded, and the next block is awaited.
        if (code >= 100 && code < 200) {  // interim response
            block_headers.clear();
            return true;
        }
        // A 3xx with a non-empty Location is treated as a hop and its headers are dropped. A 3xx
        // without one, such as 304, is final and goes to finish_head.
        if (code >= 300 && code < 400) {
            if (auto location = find_header(block_headers, "Location"); location && !location->empty()) {
                if (!allow_redirect(*location)) return false;
                block_headers.clear();
                return true;
            }
        }
        return finish_head();
    }
    // Lines without a colon are skipped. Name and value are trimmed of spaces, tabs and line
    // endings, so "Content-Type:  text/plain\r\n" gives ("Content-Type", "text/plain").
    auto colon = line.find(':');
    if (colon == line.npos) return true;
    auto trim = [](std::string_view text) {
        auto first = text.find_first_not_of(" \t\r\n");
        if (first == text.npos) return std::string_view();
        return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    };
    block_headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    return true;
}

// The first body chunk closes the head if no blank line did.
bool Transfer::on_body(std::span<const std::byte> chunk) {
    if (!head_done && !finish_head()) return false;
    if (request.on_chunk) return run_handler(request.on_chunk, chunk);
    // The limit is checked before appending, so the buffer never grows past max_body_bytes. With
    // limit 100, 90 bytes held and a 20-byte chunk, 110 > 100 fails the transfer.
    if (request.max_body_bytes && response.body.size() + chunk.size() > *request.max_body_bytes) {
        failure = body_failure(FailureKind::body, response.url,
                               fmt::format("response body is larger than {} bytes", *request.max_body_bytes));
        failure->status = response.status;
        return false;
    }
    response.body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return true;
}

// Progress counts only when a byte counter changes, so curl's periodic calls without new data
// leave last_progress alone and a stall can be seen. body_sent is set once the whole announced
// upload has gone out; with no upload (up_total 0) it stays false.
void Transfer::on_progress(curl_off_t down_now, curl_off_t up_total, curl_off_t up_now) {
    if (down_now != seen_down || up_now != seen_up) last_progress = Clock::now();
    seen_down = down_now;
    seen_up = up_now;
    if (up_total > 0 && up_now >= up_total) body_sent = true;
}

// The stall watch pauses in one phase only: a head_timeout is set, the body has gone out and the
// head has not arrived. That wait is then left to the head timeout.
bool Transfer::watching_stall() const { return head_done || !request.head_timeout || !body_sent; }

// A failure recorded by a callback wins over curl's code. Otherwise upload-file errors are checked
// first, since an aborted read reaches curl only as a generic abort.
Outcome Transfer::conclude(CURLcode rc) {
    if (failure) return std::unexpected(std::move(*failure));
    if (rc == CURLE_OK) {
        if (!head_done && !finish_head()) return std::unexpected(std::move(*failure));
        return std::move(response);
    }
    const auto url = current_url();
    for (const auto& source : sources) {
        if (source->read_errno)
            return std::unexpected(sending_failure(FailureKind::transport, url, io_error_text(source->read_errno)));
        if (source->ended_early)
            return std::unexpected(sending_failure(FailureKind::transport, url,
                                                   "the upload file is shorter than its announced length"));
    }
    // The text in curl's error buffer is preferred, without trailing line endings; an empty buffer
    // falls back to the generic text for the code.
    std::string detail(error_buffer);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    if (detail.empty()) detail = curl_easy_strerror(rc);
    long redirects = 0;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);

    Failure out;
    // Order matters: timeout first, then the redirect limit. An unsupported protocol after at
    // least one redirect means a hop to an unusable scheme. Any other error after the head is a
    // body failure; before it, a transport one.
    if (rc == CURLE_OPERATION_TIMEDOUT) out = sending_failure(FailureKind::timeout, url, timed_out_text);
    else if (rc == CURLE_TOO_MANY_REDIRECTS) out = redirect_failure(url, "too many redirects");
    else if (rc == CURLE_UNSUPPORTED_PROTOCOL && redirects > 0) out = redirect_failure(url, detail);
    else if (head_done) out = body_failure(FailureKind::body, url, detail);
    else out = sending_failure(FailureKind::transport, url, detail);
    // Stays 0 when no head was finished.
    out.status = response.status;
    return std::unexpected(std::move(out));
}

namespace {

// Nothing may unwind through curl's C frames: an exception (out of memory)
// fails the transfer instead.
template <class F>
size_t guarded(Transfer& transfer, size_t length, F&& step) {
    // Returning 0 (less than length) makes curl stop with a write error. A failure already set is
    // kept, so its reason is not replaced.
    try {
        return step() ? length : 0;
    } catch (const std::exception& e) {
        if (!transfer.failure) transfer.failure = body_failure(FailureKind::body, transfer.request_url, e.what());
        return 0;
    }
}

}  // namespace

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const auto length = size * count;
    return guarded(transfer, length, [&] { return transfer.on_header_line(std::string_view(data, length)); });
}

// Always returns 0, so this callback never aborts a transfer itself; it only records progress.
int on_transfer_info(void* user, curl_off_t, curl_off_t down_now, curl_off_t up_total, curl_off_t up_now) {
    static_cast<Transfer*>(user)->on_progress(down_now, up_total, up_now);
    return 0;
}

// curl's write callback: the bytes are viewed as std::byte without copying, and on_body decides
// where they go.
size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const auto length = size * count;
    auto bytes = std::span(reinterpret_cast<const std::byte*>(data), length);
    return guarded(transfer, length, [&] { return transfer.on_body(bytes); });
}

}  // namespace ravo::http::detail
