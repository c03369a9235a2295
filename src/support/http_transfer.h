#pragma once

// The inside of the HTTP client (ravo_http only): the failure texts, the
// bodies curl reads, and one transfer with the callbacks curl calls on its
// thread. http_client.cpp drives transfers from the curl thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

#include "support/http_client.h"

namespace ravo::http::detail {

using Clock = std::chrono::steady_clock;

// The receive buffer of streamed bodies and the upload buffer.
inline constexpr std::size_t stream_buffer_bytes = 512 * 1024;

// ---- failure texts (http_errors.cpp) -----------------------------------------

// The URL as shown in error texts: curl's normal form without a default
// port. Text curl cannot parse is shown as given.
std::string display_url(std::string_view raw);

// `http` failures, worded as the service's other clients word them.
Failure failure(FailureKind kind, std::string message, int status = 0);
Failure sending_failure(FailureKind kind, std::string_view url, std::string_view detail);
Failure builder_failure(std::string_view url, std::string_view detail);
Failure redirect_failure(std::string_view url, std::string_view detail);
Failure body_failure(FailureKind kind, std::string_view url, std::string_view detail);

inline constexpr std::string_view cancelled_text = "operation was canceled";
inline constexpr std::string_view closed_text = "the HTTP client was closed";
inline constexpr std::string_view timed_out_text = "operation timed out";
inline constexpr std::string_view aborted_text = "transfer aborted by the receiver";

// "the transfer stalled: no data moved for 60 s" (or "… 300 ms").
std::string stalled_text(std::chrono::milliseconds limit);

// ASCII lower case.
std::string lower(std::string_view text);

// ---- upload sources --------------------------------------------------------

// Bytes for curl to read: a string held by the request, or an open file.
// Files are read straight into curl's upload buffer, never held whole.
struct Source {
    std::string_view bytes;
    std::FILE* file = nullptr;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    int read_errno = 0;
    bool ended_early = false;  // the file shrank after its size was taken

    Source() = default;
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    ~Source();

    std::size_t read(char* out, std::size_t room);

    bool seek(std::uint64_t to);
};

// A regular file, opened for reading; its size is taken now.
std::expected<std::unique_ptr<Source>, Failure> open_file_source(const std::filesystem::path& path);

// Bytes that outlive the transfer (the request holds them).
std::unique_ptr<Source> memory_source(std::string_view bytes);

// curl's read and seek callbacks; `user` is the Source.
size_t read_source(char* buffer, size_t size, size_t count, void* user);
int seek_source(void* user, curl_off_t offset, int origin);

// ---- one transfer ----------------------------------------------------------

struct Transfer {
    std::uint64_t id = 0;
    Request request;
    std::string request_url;  // display form
    bool https_origin = false;

    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    curl_mime* mime = nullptr;
    std::vector<std::unique_ptr<Source>> sources;
    char error_buffer[CURL_ERROR_SIZE] = {};
    std::string content_type_line;  // for a body; empty when the caller sets one

    // Filled on the curl thread while the exchange runs.
    Headers block_headers;  // of the response whose head is being read
    bool head_done = false;
    Response response;
    std::optional<Failure> failure;  // set by a callback before it aborts
    std::optional<Clock::time_point> head_deadline;

    // The stall watch, on the curl thread: when a byte last moved and the
    // counts curl last reported.
    std::chrono::milliseconds stall_limit{default_stall_limit};
    Clock::time_point last_progress;
    curl_off_t seen_down = 0;
    curl_off_t seen_up = 0;
    bool body_sent = true;  // false while a request body is still going out

    HttpClient::Completion done;
    // Set by whoever abandons the transfer, possibly before it reaches the
    // curl thread; checked when it gets there.
    std::shared_ptr<std::atomic<bool>> abandoned;

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer();

    std::string current_url() const;

    // Runs the caller's head or chunk handler; false (or a throw) aborts
    // the transfer with an `aborted` failure.
    template <class Handler, class Arg>
    bool run_handler(const Handler& handler, Arg&& arg);

    // Runs when the head of the final response is complete. False aborts.
    bool finish_head();

    // curl follows a 3xx with a Location itself; this only refuses the steps
    // that policy forbids: from https to anything else, to a scheme other
    // than http or https, and what the request's own rule refuses.
    bool allow_redirect(std::string_view location);

    // curl\'s callbacks (on_header, on_write) land here, on the curl thread.
    bool on_header_line(std::string_view line);

    bool on_body(std::span<const std::byte> chunk);

    void on_progress(curl_off_t down_now, curl_off_t up_total, curl_off_t up_now);
    // Whether the stall limit watches the transfer at this point (see
    // HttpOptions::stall_limit).
    bool watching_stall() const;

    Outcome conclude(CURLcode rc);
};

// curl's header and write callbacks; `user` is the Transfer.
size_t on_header(char* data, size_t size, size_t count, void* user);
size_t on_write(char* data, size_t size, size_t count, void* user);
// curl's transfer-info callback; `user` is the Transfer.
int on_transfer_info(void* user, curl_off_t down_total, curl_off_t down_now, curl_off_t up_total, curl_off_t up_now);

}  // namespace ravo::http::detail
