// URL parsing and the settings' URL rules.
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
            EXPECT_EQ(parsed.error(), (AppError{ErrorKind::url, c.error})) << c.input;
        }
    }
}

TEST(FormEncoding, PairsAndValues) {
    EXPECT_EQ(form_encode("a b*-._~/:\xC3\xA9"), "a+b*-._%7E%2F%3A%C3%A9");
    auto pairs = form_pairs("a=1&&b&c=x+y%20z&=v&d=%zz");
    ASSERT_EQ(pairs.size(), 5u);
    EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"a", "1"}));
    EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"b", ""}));
    EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"c", "x y z"}));
    EXPECT_EQ(pairs[3], (std::pair<std::string, std::string>{"", "v"}));
    EXPECT_EQ(pairs[4], (std::pair<std::string, std::string>{"d", "%zz"}));
}

TEST(ServiceUrl, Rules) {
    struct Case {
        const char* url;
        const char* error;  // nullptr: accepted
    };
    const Case cases[] = {
        {"https://ravo.example/api/v1", nullptr},
        {"http://localhost:3000/api", nullptr},
        {"http://LOCALHOST/api", nullptr},  // the host is lower-cased by parsing
        {"http://127.0.0.1:8080", nullptr},
        {"http://192.168.1.2/api", "invalid input: URL must use HTTPS unless it targets localhost"},
        {"http://localhost.example/", "invalid input: URL must use HTTPS unless it targets localhost"},
        {"ftp://ravo.example/", "invalid input: URL must use HTTPS unless it targets localhost"},
        {"ravo.example/api", "invalid input: invalid URL: ravo.example/api"},
        {"https://:99/", "invalid input: invalid URL: https://:99/"},
    };
    for (const auto& c : cases) {
        auto checked = validate_service_url(c.url);
        if (!c.error) EXPECT_TRUE(checked.has_value()) << c.url;
        else EXPECT_EQ(checked.error().display(), c.error) << c.url;
    }
}

TEST(DiscordWebhook, Rules) {
    const std::string refused = "invalid input: Discord webhook must be an HTTPS discord.com/discordapp.com URL";
    struct Case {
        const char* url;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {"https://discord.com/api/webhooks/1/abc", ""},
        {"https://DiscordApp.com/api/webhooks/1/abc", ""},
        {"https://discord.com:8443/x?y=1", ""},  // port, path and query are not checked
        {"https://canary.discord.com/api/webhooks/1/abc", refused},
        {"https://discord.com./api/webhooks/1/abc", refused},
        {"http://discord.com/api/webhooks/1/abc", refused},
        {"https://discord.com.evil.example/api", refused},
        {"discord.com/api/webhooks", "invalid input: invalid Discord webhook URL"},
    };
    for (const auto& c : cases) {
        auto checked = validate_discord_webhook(c.url);
        if (c.error.empty()) EXPECT_TRUE(checked.has_value()) << c.url;
        else EXPECT_EQ(checked.error().display(), c.error) << c.url;
    }
}

}  // namespace
}  // namespace ravo::url
