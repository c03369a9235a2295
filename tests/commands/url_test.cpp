// URL parsing and the settings' URL rules.
#include <span>

#include <gtest/gtest.h>

#include "support/url.h"

namespace ravo::url {
namespace {

TEST(UrlParse, Normalises) {
    struct Case {
        const char* input;
        const char* href;  // nullptr: refused
        const char* error;
    };
    // Parsing normalises the input in these ways. It lower-cases the scheme and host, drops
    // default ports, resolves "." and "..", and trims surrounding white space. Short or hex IPv4
    // forms are expanded: in "127.1" the last part fills the remaining three bytes, giving
    // 127.0.0.1. Spaces and apostrophes in the path and query are percent-encoded, and non-web
    // schemes such as mailto are kept as given.
    const Case cases[] = {
        {"HTTPS://API.Example.COM:443", "https://api.example.com/", ""},
        {"  http://localhost:80/a/./b/../c?x=1#f \n", "http://localhost/a/c?x=1#f", ""},
        {"http://127.1:3000", "http://127.0.0.1:3000/", ""},
        {"http://0x7f.0.0.1/", "http://127.0.0.1/", ""},
        {"http:example.com/p", "http://example.com/p", ""},
        {"https://a.example/p q?r s", "https://a.example/p%20q?r%20s", ""},
        {"https://a.example/?q='x'", "https://a.example/?q=%27x%27", ""},
        {"https://user:pw@a.example/", "https://user:pw@a.example/", ""},
        {"http://[::1]:8080/", "http://[::1]:8080/", ""},
        {"ws://a.example:80/socket.io/", "ws://a.example/socket.io/", ""},
        {"mailto:someone@example.com", "mailto:someone@example.com", ""},
        {"http://127.0.0.1:99999/", nullptr, "invalid port number"},
        {"http://a.example:8o/", nullptr, "invalid port number"},
        {"http:///", nullptr, "empty host"},
        {"https://", nullptr, "empty host"},
        {"/relative/path", nullptr, "relative URL without a base"},
        {"not a url", nullptr, "relative URL without a base"},
        {"http://256.1.1.1/", nullptr, "invalid IPv4 address"},
        {"http://[::1/", nullptr, "invalid IPv6 address"},
        {"http://a b.example/", nullptr, "invalid domain character"},
        {"http://b\xC3\xBC" "cher.example/", nullptr, "invalid international domain name"},
    };
    for (const auto& c : cases) {
        auto parsed = parse(c.input);
        if (c.href) {
            ASSERT_TRUE(parsed.has_value()) << c.input << ": " << parsed.error().message;
            EXPECT_EQ(parsed->href(), c.href) << c.input;
        } else {
            ASSERT_FALSE(parsed.has_value()) << c.input;
            // A refusal is an AppError of kind url whose message names the exact reason.
            EXPECT_EQ(parsed.error(), (AppError{ErrorKind::url, c.error})) << c.input;
        }
    }
}

TEST(FormEncoding, PairsAndValues) {
    // Spaces become "+", and "*", "-", "." and "_" stay as they are. "~", "/", ":" and each byte
    // of a non-ASCII character are percent-encoded.
    EXPECT_EQ(form_encode("a b*-._~/:\xC3\xA9"), "a+b*-._%7E%2F%3A%C3%A9");
    // Empty segments are skipped, which is why six segments give five pairs. A key with no "="
    // gets an empty value, and an empty key is kept. "+" and "%20" both decode to a space, and an
    // invalid escape such as "%zz" stays literal.
    auto pairs = form_pairs("a=1&&b&c=x+y%20z&=v&d=%zz");
    ASSERT_EQ(pairs.size(), 5u);
    EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"a", "1"}));
    EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"b", ""}));
    EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"c", "x y z"}));
    EXPECT_EQ(pairs[3], (std::pair<std::string, std::string>{"", "v"}));
    EXPECT_EQ(pairs[4], (std::pair<std::string, std::string>{"d", "%zz"}));
}

// A URL a user typed and what the check makes of it.
struct UserUrlCase {
    std::string url;
    std::string want;  // the accepted form, or the error's display text
    bool accepted;
};

// An accepted URL must come back in exactly the expected normalised form. A refused one must
// produce exactly the expected display text.
void check_user_urls(std::span<const UserUrlCase> cases, Result<std::string> (*validate)(std::string_view)) {
    for (const auto& c : cases) {
        auto checked = validate(c.url);
        if (c.accepted) {
            ASSERT_TRUE(checked.has_value()) << c.url << ": " << checked.error().display();
            EXPECT_EQ(*checked, c.want) << c.url;
        } else {
            ASSERT_FALSE(checked.has_value()) << c.url;
            EXPECT_EQ(checked.error().display(), c.want) << c.url;
        }
    }
}

TEST(ServiceUrl, Rules) {
    // HTTPS is required unless the host is localhost or 127.0.0.1. A private address or a name
    // that only starts with localhost is refused.
    const std::string bad_scheme = "invalid input: URL must use HTTPS unless it targets localhost";
    const auto unparsable = [](std::string url) {
        // The unparsable message repeats the text the user gave.
        return UserUrlCase{url, "invalid input: invalid URL: " + url, false};
    };
    const UserUrlCase cases[] = {
        {"https://ravo.example/api/v1", "https://ravo.example/api/v1", true},
        {"http://localhost:3000/api", "http://localhost:3000/api", true},
        {"http://LOCALHOST/api", "http://localhost/api", true},  // the host is lower-cased by parsing
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/", true},
        // What is handed on is what was checked: the other readers of the
        // text never see a form they could take for another host.
        {"http:127.0.0.1:8080/api", "http://127.0.0.1:8080/api", true},
        {"http://%6C%6Fcalhost:8123/api", "http://localhost:8123/api", true},
        {"HTTPS://Ravo.Example:443/api/./v1", "https://ravo.example/api/v1", true},
        // Surrounding white space is dropped before the check (and so before storing).
        {"  https://ravo.example/api/v1 \t\n", "https://ravo.example/api/v1", true},
        {"\xC2\xA0https://ravo.example\xE3\x80\x80", "https://ravo.example/", true},
        {"http://192.168.1.2/api", bad_scheme, false},
        {"http://localhost.example/", bad_scheme, false},
        {"ftp://ravo.example/", bad_scheme, false},
        unparsable("ravo.example/api"),
        unparsable("https://:99/"),
        // Text two URL readers take differently is refused outright: the
        // checker reads host localhost here, a plain RFC 3986 reader 127.0.0.2.
        unparsable("http://localhost\\@127.0.0.2:8123/api"),
        unparsable("http://localhost\\api"),
        unparsable("http://a@localhost@127.0.0.2/"),
        unparsable("http://local\thost/"),
        unparsable("http://localhost/a\nb"),
        unparsable("https://ravo.example/a b"),
        unparsable("https://ravo.example/\x7F"),
        unparsable(std::string("https://ravo.example/\0x", 23)),
    };
    check_user_urls(cases, validate_service_url);
}

TEST(DiscordWebhook, Rules) {
    // Only HTTPS URLs whose host is exactly discord.com or discordapp.com, compared
    // case-insensitively, are accepted. A subdomain, a trailing dot or a longer host ending
    // elsewhere is refused.
    const std::string refused = "invalid input: Discord webhook must be an HTTPS discord.com/discordapp.com URL";
    const std::string unparsable = "invalid input: invalid Discord webhook URL";
    const UserUrlCase cases[] = {
        {"https://discord.com/api/webhooks/1/abc", "https://discord.com/api/webhooks/1/abc", true},
        {"https://DiscordApp.com/api/webhooks/1/abc", "https://discordapp.com/api/webhooks/1/abc", true},
        {"https://discord.com:8443/x?y=1", "https://discord.com:8443/x?y=1", true},  // port, path and query are not checked
        {"  https://discord.com/api/webhooks/1/abc \n", "https://discord.com/api/webhooks/1/abc", true},
        {"https://canary.discord.com/api/webhooks/1/abc", refused, false},
        {"https://discord.com./api/webhooks/1/abc", refused, false},
        {"http://discord.com/api/webhooks/1/abc", refused, false},
        {"https://discord.com.evil.example/api", refused, false},
        {"https://discord.com@127.0.0.2/api/webhooks/1/abc", refused, false},
        {"discord.com/api/webhooks", unparsable, false},
        // The checker would see discord.com, the HTTP client 127.0.0.2.
        {"https://discord.com\\@127.0.0.2/api/webhooks/1/abc", unparsable, false},
        {"https://x@discord.com@127.0.0.2/api/webhooks/1/abc", unparsable, false},
        {"https://discord.com/api/webhooks/1/a\tbc", unparsable, false},
        {"https://discord.com/api/webhooks/1/a bc", unparsable, false},
    };
    check_user_urls(cases, validate_discord_webhook);
}

}  // namespace
}  // namespace ravo::url
