/*
 * Turns the addresses the service sends into absolute transfer URLs and applies the rules around
 * job downloads. `resolve_transfer_url` joins the address with the API URL in one of three ways,
 * then passes the result through `check_transfer_url`, which admits https, or http to a loopback
 * host. The other helpers bound download sizes by per-file and per-job limits and strip queries
 * from URLs in error text. They also derive folder names and file extensions from service input,
 * compare origins and wait for the cancel signal.
 */
#include "render/job_transfer.h"

#include <algorithm>
#include <cctype>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <fmt/format.h>

#include "support/http_client.h"
#include "support/text.h"
#include "support/url.h"
#include "support/uuid.h"
#include "support/windows_names.h"

namespace ravo::render {

namespace asio = boost::asio;

namespace {

auto refuse(std::string message) { return fail(ErrorKind::invalid_input, std::move(message)); }

// `substr` clamps to the text's length, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// A reference that names its own scheme ("HTTPS://...") stays absolute.
bool has_scheme(std::string_view ref) {
    if (ref.empty() || !std::isalpha(static_cast<unsigned char>(ref[0]))) return false;
    for (std::size_t i = 1; i < ref.size(); ++i) {
        const char c = ref[i];
        if (c == ':') return true;
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    }
    // No ':' at all means a plain relative reference.
    return false;
}

// Unlike the "/api/" branch of `resolve_transfer_url`, this keeps any userinfo.
std::string origin_of(const url::Url& u) {
    std::string out = u.scheme + "://";
    if (u.userinfo) out += *u.userinfo + "@";
    out += u.host.value_or("");
    if (u.port) out += fmt::format(":{}", *u.port);
    return out;
}

// Resolves a reference without a scheme and without leading slashes
// against a base whose path ends with "/".
std::string resolve_relative(const url::Url& base, std::string_view ref) {
    if (ref.empty()) return base.href();
    std::string prefix = origin_of(base) + base.path;
    if (ref.front() == '#') {
        if (base.query) prefix += "?" + *base.query;
        return prefix + std::string(ref);
    }
    return prefix + std::string(ref);
}

bool loopback_host(const std::optional<std::string>& host) {
    // Only these three exact host spellings count as the local machine.
    return host && (*host == "localhost" || *host == "127.0.0.1" || *host == "[::1]");
}

std::optional<std::uint16_t> effective_port(const url::Url& u) {
    if (u.port) return u.port;
    if (u.scheme == "http" || u.scheme == "ws") return 80;
    if (u.scheme == "https" || u.scheme == "wss") return 443;
    if (u.scheme == "ftp") return 21;
    return std::nullopt;
}

}  // namespace

Result<std::string> resolve_transfer_url(std::string_view raw_text, std::string_view api_url) {
    const std::string raw(text::trim(raw_text));
    auto api = url::parse(api_url);
    if (!api) return refuse(fmt::format("invalid API URL: {}", api_url));
    auto bad_address = [&] { return refuse(fmt::format("invalid worker transfer URL: {}", raw)); };

    // This placeholder error is replaced in every branch before it is read.
    Result<url::Url> resolved = std::unexpected(AppError{});
    if (starts_with(raw, "http://") || starts_with(raw, "https://")) {
        resolved = url::parse(raw);
    } else if (starts_with(raw, "/api/")) {
        if (!api->host) return refuse(fmt::format("invalid API URL: {}", api_url));
        std::string origin = api->scheme + "://" + *api->host;
        if (api->port) origin += fmt::format(":{}", *api->port);
        resolved = url::parse(origin + raw);
    } else {
        std::string base_text(api_url);
        while (!base_text.empty() && base_text.back() == '/') base_text.pop_back();
        base_text += "/";
        auto base = url::parse(base_text);
        if (!base) return refuse(fmt::format("invalid API URL: {}", api_url));
        std::string_view ref = raw;
        while (!ref.empty() && ref.front() == '/') ref.remove_prefix(1);
        if (has_scheme(ref)) resolved = url::parse(ref);
        else resolved = url::parse(resolve_relative(*base, ref));
    }
    if (!resolved) return bad_address();
    std::string href = resolved->href();
    // Every branch ends here, so a parsed http address to a non-loopback host is still refused.
    if (auto allowed = check_transfer_url(href); !allowed) return std::unexpected(allowed.error());
    return href;
}

Result<void> check_transfer_url(std::string_view absolute_url) {
    auto parsed = url::parse(absolute_url);
    if (parsed && (parsed->scheme == "https" || (parsed->scheme == "http" && loopback_host(parsed->host)))) return {};
    return refuse(fmt::format("only HTTPS URLs are allowed for worker transfers: {}", absolute_url));
}

std::optional<std::string> transfer_hop_refusal(std::string_view target_url) {
    // The HTTP client's redirect hook wants only the message text, or nothing to let the hop
    // proceed.
    if (auto allowed = check_transfer_url(target_url); !allowed) return allowed.error().message;
    return std::nullopt;
}

std::string redact_transfer_urls(std::string_view text) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t start = std::string_view::npos;
        // Takes the earlier of the two schemes. The npos start of `std::min` means "not found"
        // until one matches.
        for (std::string_view scheme : {"http://", "https://"}) start = std::min(start, text.find(scheme, at));
        if (start == std::string_view::npos) break;
        // An address runs to the next white space; after a "(" it ends at
        // the last ")" before that space, which closes the bracket ("(url):").
        std::size_t end = start;
        while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
        if (start > 0 && text[start - 1] == '(') {
            if (const std::size_t close = text.substr(start, end - start).rfind(')'); close != std::string_view::npos) {
                end = start + close;
            }
        }
        const std::string_view address = text.substr(start, end - start);
        out.append(text.substr(at, start - at));
        out.append(address.substr(0, address.find_first_of("?#")));
        at = end;
    }
    // Copies whatever follows the last address unchanged.
    out.append(text.substr(std::min(at, text.size())));
    return out;
}

// The client's own wording wins when it has one. Otherwise 3xx reads "redirection", 1xx
// "informational" and anything else, such as 600, "unexpected".
AppError unexpected_status_error(int status, std::string_view url) {
    if (auto text = http::status_error_text(status, url); !text.empty()) return AppError{ErrorKind::http, text};
    const std::string_view kind = status >= 300 && status < 400 ? "redirection"
                                  : status >= 100 && status < 200 ? "informational"
                                                                  : "unexpected";
    return AppError{ErrorKind::http, fmt::format("HTTP status {} ({}) for url ({})", kind, http::status_text(status), url)};
}

Result<std::uint64_t> check_transfer_budget(std::uint64_t bytes, std::uint64_t file_limit,
                                            const TransferBudget& budget) {
    if (bytes > file_limit) return refuse(fmt::format("transfer exceeds file size limit ({} > {} bytes)", bytes, file_limit));
    std::uint64_t total = 0;
    // Uses the GCC/Clang overflow builtin, so a sum that wraps is refused instead of passing the
    // check.
    if (__builtin_add_overflow(bytes, budget.used_bytes, &total)) return refuse("transfer budget overflow");
    // Example: with 700 MiB used, a 100 MiB file under a 128 MiB file limit gives 800 MiB, which
    // exceeds 768 MiB and is refused.
    if (total > budget.max_bytes) {
        return refuse(fmt::format("transfer exceeds total job size limit ({} > {} bytes)", total, budget.max_bytes));
    }
    return total;
}

std::string job_dir_name(std::string_view id) {
    std::string out;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < id.size() && chars < 96;) {
        const auto c = static_cast<unsigned char>(id[i]);
        std::size_t len = 1;
        // The length comes from the UTF-8 lead byte, so "é1" becomes "_1": one '_' per character,
        // not per byte. A stray continuation byte counts as one character.
        if (c >= 0xF0) len = 4;
        else if (c >= 0xE0) len = 3;
        else if (c >= 0xC0) len = 2;
        const bool keep = c < 0x80 && (std::isalnum(c) || c == '-');
        out += keep ? static_cast<char>(c) : '_';
        i += len;
        ++chars;
    }
    // Each character adds exactly one output character, so this happens only for an empty id.
    if (out.empty()) return uuid::v4();
    // "CON" or "lpt9" would open a device on Windows, not a folder; the name
    // stays the same on every OS.
    if (windows_names::reserved(out)) out += '_';
    return out;
}

namespace {

bool alnum_only(std::string_view text) {
    for (char c : text) {
        if (!std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::string normalize_input_extension(const std::optional<std::string>& given, std::string_view fallback) {
    if (!given) return std::string(fallback);
    const std::string_view text = text::trim(*given);
    if (text.empty()) return std::string(fallback);
    // The dotted form allows 1 to 12 characters after the dot, the same limit applied below. For
    // example, ".MP4" becomes ".mp4".
    if (text.front() == '.' && text.size() >= 2 && text.size() <= 13 && alnum_only(text.substr(1))) {
        return ascii_lower(text);
    }
    std::string_view component = text;
    if (auto slash = component.find_last_of("/\\"); slash != std::string_view::npos) {
        component = component.substr(slash + 1);
    }
    if (component != "..") {
        const auto dot = component.rfind('.');
        // A leading dot, as in "dir/.hidden", or a trailing dot leaves no extension, so the
        // fallback is used.
        if (dot != std::string_view::npos && dot != 0 && dot + 1 < component.size()) {
            const auto ext = component.substr(dot + 1);
            if (ext.size() <= 12 && alnum_only(ext)) return "." + ascii_lower(ext);
        }
    }
    return std::string(fallback);
}

bool same_origin(std::string_view a, std::string_view b) {
    auto ua = url::parse(a);
    auto ub = url::parse(b);
    if (!ua || !ub) return false;
    return ua->scheme == ub->scheme && ua->host == ub->host && effective_port(*ua) == effective_port(*ub);
}

// job_task.cpp recognises a cancelled job by this error's display text, "process error: Render
// cancelled". The kind and the message must therefore stay as they are.
AppError render_cancelled() { return AppError{ErrorKind::process, "Render cancelled"}; }

asio::awaitable<void> wait_job_cancel(StopSignal::Receiver cancel) {
    // A signal that has already fired ends the wait without registering a callback.
    if (cancel.stopped()) co_return;
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    auto executor = co_await asio::this_coro::executor;
    auto channel = std::make_shared<Channel>(executor, 1);
    // The stop callback holds only a weak pointer, so a signal firing after this wait has ended
    // touches nothing. Capacity 1 lets `try_send` succeed without a waiting receiver.
    std::weak_ptr<Channel> weak = channel;
    auto wake = [weak] {
        if (auto ch = weak.lock()) ch->try_send(boost::system::error_code{});
    };
    cancel.on_stop(wake);
    boost::system::error_code ec;
    // The error is ignored: any completion ends the wait.
    co_await channel->async_receive(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace ravo::render
