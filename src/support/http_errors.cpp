// Status texts and the wording of status errors. The texts follow the
// service's other clients (reqwest with the http crate's reason phrases), so
// the same failure reads the same everywhere.
#include "support/http_client.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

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

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignore_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower_ascii(x) == lower_ascii(y); });
}

}  // namespace

std::optional<std::string_view> reason_phrase(int status) {
    const auto* it = std::find_if(std::begin(reasons), std::end(reasons),
                                  [status](const auto& entry) { return entry.first == status; });
    if (it == std::end(reasons)) return std::nullopt;
    return it->second;
}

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

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers)
        if (equals_ignore_case(key, name)) return std::string_view(value);
    return std::nullopt;
}

std::optional<std::uint64_t> Response::content_length() const {
    auto value = header("Content-Length");
    if (!value || value->empty() || value->size() > 19) return std::nullopt;
    std::uint64_t length = 0;
    for (char c : *value) {
        if (c < '0' || c > '9') return std::nullopt;
        length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return length;
}

Result<void> Response::error_for_status() const {
    auto text = status_error_text(status, url);
    if (text.empty()) return {};
    return fail(ErrorKind::http, std::move(text));
}

}  // namespace ravo::http
