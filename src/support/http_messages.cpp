// Requests and responses: the builders, header lookup and what a response
// tells of itself.
#include "support/http_client.h"

#include <algorithm>
#include <utility>

namespace ravo::http {
namespace {

// Only A-Z are folded, so header names compare the same under any locale, and non-ASCII bytes must
// match exactly.
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The length check comes first, so std::equal never reads past the shorter view.
bool equals_ignore_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower_ascii(x) == lower_ascii(y); });
}

}  // namespace

FormPart FormPart::text(std::string name, std::string value) {
    FormPart part;
    part.name = std::move(name);
    part.value = std::move(value);
    return part;
}

FormPart FormPart::file_part(std::string name, std::filesystem::path path, std::string file_name,
                             std::string content_type) {
    FormPart part;
    part.name = std::move(name);
    part.file = std::move(path);
    part.file_name = std::move(file_name);
    part.content_type = std::move(content_type);
    return part;
}

Request Request::get(std::string url) {
    Request request;
    request.url = std::move(url);
    return request;
}

Request Request::make(std::string method, std::string url) {
    Request request;
    request.method = std::move(method);
    request.url = std::move(url);
    return request;
}

// The content type is fixed to application/json. The text is sent as given and is not checked for
// being JSON.
Request Request::json(std::string method, std::string url, std::string json_text) {
    Request request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.body = BytesBody{std::move(json_text), "application/json"};
    return request;
}

// Appends without replacing, so two calls with the same name send both fields, in call order.
Request& Request::header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

Request& Request::bearer(std::string token) {
    bearer_token = std::move(token);
    return *this;
}

// Only the first match is returned. The view points into `headers` and holds only while that
// vector is left unchanged.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers)
        if (equals_ignore_case(key, name)) return std::string_view(value);
    return std::nullopt;
}

std::optional<std::uint64_t> Response::content_length() const {
    auto value = header("Content-Length");
    // More than 19 characters is refused before parsing; 19 decimal digits always fit in a uint64,
    // so the loop cannot overflow. An empty value, a sign, spaces or "1e3" also give nullopt.
    if (!value || value->empty() || value->size() > 19) return std::nullopt;
    std::uint64_t length = 0;
    for (char c : *value) {
        if (c < '0' || c > '9') return std::nullopt;
        length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return length;
}

// Uses the stored final URL, so the message names the address after redirects.
Result<void> Response::error_for_status() const {
    auto text = status_error_text(status, url);
    if (text.empty()) return {};
    return fail(ErrorKind::http, std::move(text));
}

}  // namespace ravo::http
