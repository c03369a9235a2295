#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"

namespace ravo::url {

// An absolute URL after the WHATWG-style parsing this system relies on:
// surrounding spaces and control characters dropped, tabs and line breaks
// removed, scheme and host lower-cased, a special scheme's default port
// dropped, an empty special path written as "/", dot segments resolved and
// characters outside RFC 3986 percent-encoded. Host names that are not ASCII
// are refused ("invalid international domain name"): no IDNA mapping is
// done.
struct Url {
    std::string scheme;                 // lower case, without ":"
    std::optional<std::string> userinfo;  // encoded, without "@"
    std::optional<std::string> host;    // lower case; "[...]" for IPv6; none without an authority
    std::optional<std::uint16_t> port;  // none when absent or the scheme's default
    std::string path;                   // encoded
    std::optional<std::string> query;   // encoded, without "?"
    std::optional<std::string> fragment;  // encoded, without "#"

    // The standard serialisation.
    std::string href() const;
};

// Parses an absolute URL. Failure is a `url` error carrying the parser's
// message: "relative URL without a base", "empty host", "invalid port
// number", "invalid IPv4 address", "invalid IPv6 address", "invalid domain
// character", "invalid international domain name".
Result<Url> parse(std::string_view text);

// application/x-www-form-urlencoded: ASCII letters, digits, "*", "-", "."
// and "_" stay, a space becomes "+", every other byte becomes "%XX".
std::string form_encode(std::string_view text);

// The pairs of an application/x-www-form-urlencoded text, in order: split at
// "&" (empty pieces skipped), name and value at the first "=", "+" read as a
// space, percent escapes decoded, the bytes then read as UTF-8 with
// invalid sequences replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);

// Adds name=value (form-encoded) after any query the URL already has.
void append_query_pair(Url& url, std::string_view name, std::string_view value);

// The rules the settings apply to the URLs a user enters. Both trim
// Unicode white space at the ends, refuse text that URL readers could take
// apart differently (a backslash, a control character or white space inside,
// more than one "@" before the path), and return the checked URL's href():
// callers store and send that form, so the host the HTTP client connects to
// is the host that was checked.

// https anywhere; http only to the hosts "localhost" and "127.0.0.1".
// `invalid_input` "invalid URL: <text>" or
// "URL must use HTTPS unless it targets localhost".
Result<std::string> validate_service_url(std::string_view text);

// https to discord.com or discordapp.com exactly (no subdomain). Errors are
// `invalid_input`: "invalid Discord webhook URL" or
// "Discord webhook must be an HTTPS discord.com/discordapp.com URL".
Result<std::string> validate_discord_webhook(std::string_view text);

}  // namespace ravo::url
