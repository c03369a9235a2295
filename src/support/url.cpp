/*
 * Parses absolute URLs into scheme, userinfo, host, port, path, query and fragment in the manner
 * of WHATWG parsing, writing each component with RFC 3986 character sets, and Url::href writes
 * them back. parse cuts off the fragment and query first, then reads the authority with a host
 * parser chosen by the scheme and normalizes the path. User-typed service and webhook URLs go
 * through parse_user_url, which also turns away text other readers could split differently. The
 * form helpers build and read query strings.
 */
#include "support/url.h"

#include <algorithm>
#include <cstring>

#include <boost/url/ipv6_address.hpp>

#include "support/text.h"

namespace ravo::url {
namespace {

// Upper-case hex, so escapes made here read %2F rather than %2f.
constexpr std::string_view hex_digits = "0123456789ABCDEF";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Only called after is_hex, so any other character falls to the upper-case branch.
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}
char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = to_lower(c);
    return out;
}

bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

void append_escape(std::string& out, unsigned char c) {
    out += '%';
    out += hex_digits[c >> 4];
    out += hex_digits[c & 0x0F];
}

enum class Component { userinfo, path, query, special_query, fragment, opaque, host };

bool is_unreserved(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
// The NUL test is needed because strchr finds the terminating NUL of its set, which would
// otherwise make a NUL byte a sub-delimiter.
bool is_sub_delim(char c) { return std::strchr("!$&'()*+,;=", c) != nullptr && c != '\0'; }

// Whether `c` may stand unescaped in `part` of an RFC 3986 URI. Everything
// else is percent-encoded, which is what WHATWG parsing does for the
// characters a browser would send escaped anyway.
bool stays(char c, Component part) {
    // Non-ASCII bytes, control bytes, space and DEL are escaped in every component, and unreserved
    // characters stay in every one.
    if (static_cast<unsigned char>(c) >= 0x80 || static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
    if (is_unreserved(c)) return true;
    switch (part) {
    case Component::userinfo: return is_sub_delim(c) || c == ':';
    case Component::host: return is_sub_delim(c);
    case Component::path: return is_sub_delim(c) || c == ':' || c == '@' || c == '/';
    case Component::special_query:
        // Special schemes also escape the apostrophe in the query: ?a'b becomes ?a%27b.
        if (c == '\'') return false;
        [[fallthrough]];
    case Component::query:
    case Component::fragment: return is_sub_delim(c) || c == ':' || c == '@' || c == '/' || c == '?';
    case Component::opaque: return is_sub_delim(c) || c == ':' || c == '@' || c == '/' || c == '?';
    }
    return false;
}

// Encodes what `part` cannot hold; an existing "%XX" escape is kept, a "%"
// that starts none becomes "%25".
std::string encode(std::string_view text, Component part) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // "%41" is copied as is, while "%zz" gives "%25zz".
        if (c == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out += c;
            continue;
        }
        if (stays(c, part)) out += c;
        else append_escape(out, static_cast<unsigned char>(c));
    }
    return out;
}

// Every well-formed %XX becomes its byte, with no UTF-8 check on the result. Other percent signs
// are kept.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::unexpected<AppError> url_error(std::string message) { return fail(ErrorKind::url, std::move(message)); }

// Always returns at least one piece: "" gives one empty piece and "a." gives "a" and "", which
// callers rely on when they call back().
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        std::size_t at = text.find(sep, start);
        if (at == std::string_view::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// WHATWG "ends in a number": the last label (a trailing empty one dropped)
// is all digits, or "0x" followed by hex digits.
bool ends_in_number(std::string_view host) {
    auto parts = split(host, '.');
    // "1.2.3.4." drops the empty last label and tests "4".
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
        return std::all_of(last.begin() + 2, last.end(), is_hex);
    return false;
}

// Reads one IPv4 part in the radix its prefix selects: "0x" for hex, a leading 0 for octal,
// otherwise decimal. So "0x7f" is 127 and "010" is 8, and a bare "0x" leaves no digits and gives
// 0.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : part) {
        int digit;
        if (radix == 16 && is_hex(c)) digit = hex_value(c);
        else if (radix == 10 && is_digit(c)) digit = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
        else return std::nullopt;
        // Anything past 2^32 fails later; cap instead of wrapping.
        value = value > (std::uint64_t{1} << 40) ? value : value * static_cast<std::uint64_t>(radix) + digit;
    }
    return value;
}

Result<std::string> parse_ipv4(std::string_view host) {
    auto parts = split(host, '.');
    // One trailing dot is allowed, as in "1.2.3.4.".
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return url_error("invalid IPv4 address");
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) return url_error("invalid IPv4 address");
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return url_error("invalid IPv4 address");
    // The last number fills all bytes the earlier parts leave. With two parts the limit is 2^24,
    // so "127.1" gives 127.0.0.1.
    std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return url_error("invalid IPv4 address");
    std::uint64_t address = numbers.back();
    // Each earlier part, already checked to be at most 255, takes the byte at its position
    // counting from the top.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

bool forbidden_host_char(unsigned char c) {
    return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' ||
           c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}
// Domains also refuse every control byte, DEL and "%". The check runs after percent-decoding, so
// an escape that decodes to a forbidden character is refused too.
bool forbidden_domain_char(unsigned char c) { return forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F; }

Result<std::string> parse_ipv6(std::string_view inner) {
    // Boost.URL parses the address, and its text form is written back inside the brackets.
    auto address = boost::urls::parse_ipv6_address(inner);
    if (!address) return url_error("invalid IPv6 address");
    return "[" + address->to_string() + "]";
}

// The host of a special URL other than file: IPv6, IPv4 or an ASCII domain.
Result<std::string> parse_special_host(std::string_view text) {
    if (text.empty()) return url_error("empty host");
    if (text.front() == '[') {
        if (text.back() != ']') return url_error("invalid IPv6 address");
        return parse_ipv6(text.substr(1, text.size() - 2));
    }
    // The host is percent-decoded, and any non-ASCII byte is refused since no IDNA conversion is
    // done. The rest is lower-cased before the character check.
    std::string domain = percent_decode(text);
    for (unsigned char c : domain)
        if (c >= 0x80) return url_error("invalid international domain name");
    domain = lower(domain);
    for (unsigned char c : domain)
        if (forbidden_domain_char(c)) return url_error("invalid domain character");
    if (domain.empty()) return url_error("empty host");
    if (ends_in_number(domain)) return parse_ipv4(domain);
    // Characters that passed the check but lie outside the host set, such as a quote, are escaped
    // again here.
    return encode(domain, Component::host);
}

// The host of any other scheme: kept as written, control bytes escaped.
Result<std::string> parse_opaque_host(std::string_view text) {
    // An opaque host may be empty, and it is neither decoded nor lower-cased.
    if (!text.empty() && text.front() == '[') {
        if (text.back() != ']') return url_error("invalid IPv6 address");
        return parse_ipv6(text.substr(1, text.size() - 2));
    }
    for (unsigned char c : text)
        if (forbidden_host_char(c)) return url_error("invalid domain character");
    return encode(text, Component::host);
}

// Percent-encoded dots count as dots, with the hex letter in either case.
bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
    std::string l = lower(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// A special URL's path: always begins with "/", dot segments resolved.
std::string normalize_special_path(std::string_view path) {
    if (path.empty()) return "/";
    // Only one leading slash is removed, so "//a" keeps an empty first segment and stays "//a".
    if (path.front() == '/') path.remove_prefix(1);
    auto segments = split(path, '/');
    std::vector<std::string> out;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        bool last = i + 1 == segments.size();
        std::string_view segment = segments[i];
        if (is_double_dot(segment)) {
            // ".." at the root is dropped, so "/../a" gives "/a".
            if (!out.empty()) out.pop_back();
            // A final dot segment leaves an empty segment, so the path keeps its trailing slash:
            // "/a/b/.." gives "/a/".
            if (last) out.emplace_back();
        } else if (is_single_dot(segment)) {
            if (last) out.emplace_back();
        } else {
            out.push_back(encode(segment, Component::path));
        }
    }
    std::string joined;
    for (const auto& segment : out) joined += "/" + segment;
    return joined.empty() ? "/" : joined;
}

struct Authority {
    std::optional<std::string> userinfo;
    std::string host;
    std::optional<std::string> port;
};

Authority split_authority(std::string_view authority) {
    Authority out;
    // The last "@" ends the userinfo, so "a@b@host" has userinfo "a@b", later encoded as "a%40b".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        out.userinfo = std::string(authority.substr(0, at));
        authority.remove_prefix(at + 1);
    }
    std::size_t colon = std::string_view::npos;
    // For a bracketed IPv6 host the port colon is only looked for right after "]", since the
    // address itself holds colons.
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close != std::string_view::npos && close + 1 < authority.size() && authority[close + 1] == ':')
            colon = close + 1;
    } else {
        colon = authority.rfind(':');
    }
    if (colon != std::string_view::npos) {
        out.port = std::string(authority.substr(colon + 1));
        authority = authority.substr(0, colon);
    }
    out.host = std::string(authority);
    return out;
}

Result<std::optional<std::uint16_t>> parse_port(const std::optional<std::string>& text, std::string_view scheme) {
    if (!text || text->empty()) return std::optional<std::uint16_t>{};
    std::uint32_t value = 0;
    for (char c : *text) {
        if (!is_digit(c)) return url_error("invalid port number");
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // The bound is checked after each digit, so value cannot overflow: "65536" fails, and
        // leading zeros are allowed, so "0080" is 80.
        if (value > 65535) return url_error("invalid port number");
    }
    auto port = static_cast<std::uint16_t>(value);
    // default_port answers nullopt for schemes without one, which never equals a port, so their
    // ports are always kept.
    if (default_port(scheme) == port) return std::optional<std::uint16_t>{};
    return std::optional<std::uint16_t>{port};
}

// Moves the authority at the front of `view` (up to the first "/") into
// `url`: userinfo, host read by `parse_host`, and port. `view` keeps the path.
Result<void> take_authority(Url& url, std::string_view& view,
                            Result<std::string> (*parse_host)(std::string_view)) {
    // Only "/" ends the authority here, because parse removes the query and fragment before
    // calling this.
    auto slash = view.find('/');
    auto authority = split_authority(view.substr(0, slash));
    view = slash == std::string_view::npos ? std::string_view{} : view.substr(slash);
    auto host = parse_host(authority.host);
    if (!host) return std::unexpected(host.error());
    auto port = parse_port(authority.port, url.scheme);
    if (!port) return std::unexpected(port.error());
    if (authority.userinfo && !authority.userinfo->empty())
        url.userinfo = encode(*authority.userinfo, Component::userinfo);
    url.host = std::move(*host);
    url.port = *port;
    return {};
}

// Space and every control byte below it count as blank.
bool is_blank_byte(unsigned char c) { return c <= 0x20; }

// False for text that this parser and a plain RFC 3986 reader (libcurl's)
// could split into different parts: WHATWG reads a backslash as "/", drops
// tabs and line breaks anywhere and takes the last "@" of the authority,
// where others stop at the backslash, keep the break or take the first "@".
bool read_alike(std::string_view text) {
    for (unsigned char c : text)
        if (is_blank_byte(c) || c == 0x7F || c == '\\') return false;
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return true;
    std::string_view rest = text.substr(colon + 1);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    return std::count(authority.begin(), authority.end(), '@') <= 1;
}

// A URL the user typed: white space at the ends trimmed, then parsed only
// when every reader would see the same parts.
Result<Url> parse_user_url(std::string_view text) {
    std::string_view trimmed = text::trim(text);
    if (!read_alike(trimmed)) return url_error("ambiguous URL text");
    return parse(trimmed);
}

}  // namespace

std::string Url::href() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (userinfo) out += *userinfo + "@";
        out += *host;
        if (port) out += ":" + std::to_string(*port);
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

Result<Url> parse(std::string_view input) {
    std::size_t begin = 0, end = input.size();
    while (begin < end && is_blank_byte(static_cast<unsigned char>(input[begin]))) ++begin;
    while (end > begin && is_blank_byte(static_cast<unsigned char>(input[end - 1]))) --end;
    std::string s;
    for (char c : input.substr(begin, end - begin))
        if (c != '\t' && c != '\n' && c != '\r') s += c;

    if (s.empty() || !is_alpha(s[0])) return url_error("relative URL without a base");
    std::size_t i = 1;
    while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
    // Only absolute URLs are accepted. Text like "localhost:8080" still passes, as scheme
    // "localhost" with path "8080".
    if (i == s.size() || s[i] != ':') return url_error("relative URL without a base");

    Url url;
    url.scheme = lower(std::string_view(s).substr(0, i));
    std::string rest = s.substr(i + 1);
    bool special = is_special(url.scheme);

    // The fragment is cut at the first "#" before the query is looked for, so a "?" after "#"
    // belongs to the fragment.
    if (auto hash = rest.find('#'); hash != std::string::npos) {
        url.fragment = encode(std::string_view(rest).substr(hash + 1), Component::fragment);
        rest.resize(hash);
    }
    if (auto question = rest.find('?'); question != std::string::npos) {
        url.query = encode(std::string_view(rest).substr(question + 1), special ? Component::special_query : Component::query);
        rest.resize(question);
    }
    // Backslashes turn into slashes only in special URLs and only in the part before the query and
    // fragment, which are already cut off.
    if (special)
        for (char& c : rest)
            if (c == '\\') c = '/';

    std::string_view view = rest;
    if (special && url.scheme != "file") {
        while (!view.empty() && view.front() == '/') view.remove_prefix(1);
        if (auto r = take_authority(url, view, parse_special_host); !r) return std::unexpected(r.error());
        url.path = normalize_special_path(view);
    } else if (url.scheme == "file") {
        std::string host;
        // Without "//", as in "file:x", the host stays empty and "x" becomes the path "/x".
        if (view.starts_with("//")) {
            view.remove_prefix(2);
            auto slash = view.find('/');
            std::string_view text = view.substr(0, slash);
            view = slash == std::string_view::npos ? std::string_view{} : view.substr(slash);
            if (!text.empty()) {
                auto parsed = parse_special_host(text);
                if (!parsed) return std::unexpected(parsed.error());
                if (*parsed != "localhost") host = std::move(*parsed);
            }
        }
        url.host = std::move(host);
        url.path = normalize_special_path(view);
    } else if (view.starts_with("//")) {
        view.remove_prefix(2);
        if (auto r = take_authority(url, view, parse_opaque_host); !r) return std::unexpected(r.error());
        url.path = encode(view, Component::path);
    } else {
        // Without "//", e.g. "mailto:a@b", everything is an opaque path and host stays unset, so
        // href writes no "//".
        url.path = encode(view, Component::opaque);
    }
    return url;
}

// Keeps only letters, digits and *-._, writes space as "+" and escapes the rest, so "a b&c" gives
// "a+b%26c".
std::string form_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (is_alpha(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') out += c;
        else if (c == ' ') out += '+';
        else append_escape(out, static_cast<unsigned char>(c));
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
    auto decode = [](std::string_view part) {
        // Plus becomes space before percent-decoding, so "%2B" still decodes to a literal "+".
        std::string plus(part);
        for (char& c : plus)
            if (c == '+') c = ' ';
        // Decoded bytes that are not UTF-8 are replaced with U+FFFD.
        return text::utf8_lossy(percent_decode(plus));
    };
    std::vector<std::pair<std::string, std::string>> out;
    for (auto piece : split(query, '&')) {
        // Empty pieces, as in "a=1&&b=2", are skipped. A piece without "=" gives an empty value,
        // and only the first "=" splits, so "k=a=b" gives k and "a=b".
        if (piece.empty()) continue;
        auto eq = piece.find('=');
        if (eq == std::string_view::npos) out.emplace_back(decode(piece), "");
        else out.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
    }
    return out;
}

void append_query_pair(Url& url, std::string_view name, std::string_view value) {
    std::string pair = form_encode(name) + "=" + form_encode(value);
    // An empty query is replaced rather than given a leading "&".
    if (url.query && !url.query->empty()) *url.query += "&" + pair;
    else url.query = std::move(pair);
}

Result<std::string> validate_service_url(std::string_view text) {
    auto parsed = parse_user_url(text);
    // Any parse failure, including ambiguous text, is reported as invalid input quoting the text
    // as given.
    if (!parsed) return fail(ErrorKind::invalid_input, "invalid URL: " + std::string(text));
    if (parsed->scheme == "https") return parsed->href();
    // Plain HTTP is accepted only for these two host spellings. Because hosts are lower-cased and
    // IPv4 forms normalized, "LOCALHOST" and "127.1" match too.
    if (parsed->scheme == "http" && (parsed->host == "localhost" || parsed->host == "127.0.0.1")) return parsed->href();
    return fail(ErrorKind::invalid_input, "URL must use HTTPS unless it targets localhost");
}

Result<std::string> validate_discord_webhook(std::string_view text) {
    auto parsed = parse_user_url(text);
    if (!parsed) return fail(ErrorKind::invalid_input, "invalid Discord webhook URL");
    std::string host = lower(parsed->host.value_or(""));
    // Only these exact hosts match, so a subdomain such as "x.discord.com" is refused. The answer
    // is the normalized href, not the input text.
    if (parsed->scheme == "https" && (host == "discord.com" || host == "discordapp.com")) return parsed->href();
    return fail(ErrorKind::invalid_input, "Discord webhook must be an HTTPS discord.com/discordapp.com URL");
}

}  // namespace ravo::url
