// Status texts and the wording of failures. The texts follow the service's
// other clients (reqwest with the http crate's reason phrases), so the same
// failure reads the same everywhere.
#include "support/http_client.h"

#include <algorithm>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

#include "support/http_transfer.h"

namespace ravo::http {
namespace {

// The canonical reason phrases, as the http crate spells them (note 203).
constexpr std::pair<int, std::string_view> reasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};


}  // namespace

// Linear search for the exact code. A code not in the table, such as 599 or 299, gives nullopt
// rather than a phrase for its class.
std::optional<std::string_view> reason_phrase(int status) {
    const auto* it = std::find_if(std::begin(reasons), std::end(reasons),
                                  [status](const auto& entry) { return entry.first == status; });
    if (it == std::end(reasons)) return std::nullopt;
    return it->second;
}

// Falls back to the bracketed placeholder when reason_phrase finds nothing, so 404 reads "404 Not
// Found" and 599 reads "599 <unknown status code>".
std::string status_text(int status) {
    return fmt::format("{} {}", status, reason_phrase(status).value_or("<unknown status code>"));
}

std::string status_error_text(int status, std::string_view url) {
    std::string_view prefix;
    if (status >= 400 && status < 500) prefix = "HTTP status client error";
    else if (status >= 500 && status < 600) prefix = "HTTP status server error";
    else return {};
    return fmt::format("{} ({}) for url ({})", prefix, status_text(status), url);
}

AppError decode_error() { return AppError{ErrorKind::http, "error decoding response body"}; }

namespace detail {

std::string display_url(std::string_view raw) {
    std::string text(raw);
    CURLU* handle = curl_url();
    if (!handle) return text;
    if (curl_url_set(handle, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
        char* out = nullptr;
        // curl_free accepts a null pointer, so it is called whether or not the get succeeded.
        if (curl_url_get(handle, CURLUPART_URL, &out, CURLU_NO_DEFAULT_PORT) == CURLUE_OK && out) text = out;
        curl_free(out);
    }
    curl_url_cleanup(handle);
    return text;
}

// Every failure built here carries an `http` AppError. The helpers below pass no status; the
// transfer code sets it afterwards when a final status is known.
Failure failure(FailureKind kind, std::string message, int status) {
    return Failure{kind, AppError{ErrorKind::http, std::move(message)}, status};
}

// Serves both transport and timeout failures; the kind, not the wording, tells them apart.
Failure sending_failure(FailureKind kind, std::string_view url, std::string_view detail) {
    return failure(kind, fmt::format("error sending request for url ({}): {}", url, detail));
}

Failure builder_failure(std::string_view url, std::string_view detail) {
    return failure(FailureKind::builder, fmt::format("builder error for url ({}): {}", url, detail));
}

Failure redirect_failure(std::string_view url, std::string_view detail) {
    return failure(FailureKind::redirect, fmt::format("error following redirect for url ({}): {}", url, detail));
}

Failure body_failure(FailureKind kind, std::string_view url, std::string_view detail) {
    return failure(kind, fmt::format("request or response body error for url ({}): {}", url, detail));
}

// Whole seconds are printed in seconds and anything else in milliseconds: 60000 reads "60 s", and
// 1500 reads "1500 ms".
std::string stalled_text(std::chrono::milliseconds limit) {
    const auto count = limit.count();
    if (count % 1000 == 0) return fmt::format("the transfer stalled: no data moved for {} s", count / 1000);
    return fmt::format("the transfer stalled: no data moved for {} ms", count);
}

// Lowers ASCII letters without consulting the C locale. Bytes outside A-Z, UTF-8 included, pass
// through unchanged.
std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace detail

}  // namespace ravo::http
