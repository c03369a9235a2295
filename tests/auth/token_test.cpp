// The pure rules of service access and sign-in: JWT freshness, base URLs,
// the envelope of the sign-in payloads, the loopback callback and avatars.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "auth/api_response.h"
#include "auth/service_access.h"
#include "auth/sign_in.h"
#include "test_app.h"

namespace ravo::auth {
namespace {

// Fixed clock in seconds for the freshness cases; now plus the usual 60 second margin is
// 1'700'000'060.
constexpr std::uint64_t now = 1'700'000'000;

// Base64url of `text` without padding.
std::string b64(std::string_view text) {
    // Base64url alphabet: '-' and '_' take the places of 62 and 63.
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (unsigned char c : text) {
        // Each byte adds 8 bits, and every complete 6-bit group is emitted at once, high bits
        // first.
        bits = (bits << 8) | c;
        count += 8;
        while (count >= 6) out += alphabet[(bits >> (count -= 6)) & 63];
    }
    // Leftover 2 or 4 bits go to the top of one last symbol, with zeros below and no '=' added. 19
    // bytes are 152 bits: 25 full symbols plus 2 bits, so 26 symbols with four zero bits in the
    // last.
    if (count > 0) out += alphabet[(bits << (6 - count)) & 63];
    return out;
}

// Header and signature are fixed placeholders; only the middle segment is ever decoded.
std::string token_with(std::string_view payload) { return "h." + b64(payload) + ".s"; }

TEST(JwtIsFresh, Cases) {
    struct Case {
        const char* name;
        std::string token;
        std::uint64_t now;
        std::uint64_t margin;
        bool fresh;
    };
    // exp exactly now + 60.
    const std::string exp_60 = R"({"exp":1700000060})";
    const Case cases[] = {
        // The margin is exclusive: exactly now + 60 is already stale.
        {"exp at the deadline", token_with(exp_60), now, 60, false},
        {"exp one second past the deadline", token_with(R"({"exp":1700000061})"), now, 60, true},
        // A single "." means the payload runs to the end of the token.
        {"one dot", "h." + b64(R"({"exp":1800000000})"), now, 60, true},
        {"no dot", b64(R"({"exp":1800000000})"), now, 60, false},
        {"empty payload", "h..s", now, 60, false},
        // Padding is refused by the first decoding and accepted by the second.
        {"padded payload", "h." + b64(R"({"exp":1800000000} )") + "==.s", now, 60, true},
        {"wrong padding", "h." + b64(R"({"exp":1800000000} )") + "=.s", now, 60, false},
        {"standard alphabet", "h." + std::string("eyJleHAiOjE4MDAwMDAwMDB9+/") + ".s", now, 60, false},
        {"exp with a fraction", token_with(R"({"exp":1800000000.5})"), now, 60, false},
        {"exp with an exponent", token_with(R"({"exp":1.8e9})"), now, 60, false},
        {"exp as a string", token_with(R"({"exp":"1800000000"})"), now, 60, false},
        {"negative exp", token_with(R"({"exp":-1})"), now, 60, false},
        {"no exp", token_with(R"({"sub":"x"})"), now, 60, false},
        {"payload is an array", token_with(R"([1800000000])"), now, 60, false},
        {"payload is not JSON", token_with("exp"), now, 60, false},
        // now + margin saturates: nothing is fresh, nothing wraps around.
        {"huge margin", token_with(R"({"exp":18446744073709551615})"), now, std::numeric_limits<std::uint64_t>::max(),
         false},
        {"huge now", token_with(R"({"exp":18446744073709551615})"), std::numeric_limits<std::uint64_t>::max(), 60,
         false},
    };
    // Taken together the cases require an integer exp strictly greater than now + margin, in an
    // object decoded from unpadded or correctly padded base64url.
    for (const auto& c : cases) EXPECT_EQ(jwt_is_fresh(c.token, c.now, c.margin), c.fresh) << c.name;
}

TEST(JwtIsFresh, RefusesNonZeroTrailingBits) {
    // 19 bytes leave 4 unused bits in the last symbol; setting one of them
    // must make the payload undecodable rather than read the same.
    std::string payload = b64(R"({"exp":1800000000} )");
    // Size 26 leaves a remainder of 2, which needs "==" as padding; the padded cases above rely on
    // the same trailing space.
    ASSERT_EQ(payload.size() % 4, 2u);
    ASSERT_TRUE(jwt_is_fresh("h." + payload, now, 60));
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // The last symbol's index is a multiple of 16, because its four low bits are the zero fill, so
    // | 1 always changes it to a different symbol.
    payload.back() = alphabet[alphabet.find(payload.back()) | 1];
    EXPECT_FALSE(jwt_is_fresh("h." + payload, now, 60));
}

TEST(TrimBaseUrl, RemovesOnlyTrailingSlashes) {
    // Only '/' is trimmed. Spaces stay, and a string of slashes alone becomes empty.
    EXPECT_EQ(trim_base_url("https://a.example/api/v1//"), "https://a.example/api/v1");
    EXPECT_EQ(trim_base_url("https://a.example/api/v1"), "https://a.example/api/v1");
    EXPECT_EQ(trim_base_url(" https://a.example/ "), " https://a.example/ ");
    EXPECT_EQ(trim_base_url("///"), "");
}

TEST(SignInEnvelope, DataIsOptional) {
    struct Case {
        const char* name;
        const char* body;
        bool ok;
        bool has_payload;
    };
    const Case cases[] = {
        {"object with payload", R"({"data":{"token":"t"},"extra":1})", true, true},
        {"data null", R"({"data":null})", true, false},
        {"data absent", R"({})", true, false},
        {"array form", R"([{"token":"t"}])", true, true},
        // The array form still needs its one element.
        {"empty array", R"([])", false, false},
        {"repeated data", R"({"data":null,"data":{"token":"t"}})", false, false},
        {"token missing", R"({"data":{"refreshToken":"r"}})", false, false},
        {"trailing characters", R"({"data":null} x)", false, false},
    };
    for (const auto& c : cases) {
        // Accepts an object whose data is absent, null or a payload, or a one-element array. A
        // duplicate key, trailing text, an empty array or a payload without token is the same
        // decoding error.
        auto decoded = decode_optional_api_response<CliTokenExchange>(c.body);
        ASSERT_EQ(decoded.has_value(), c.ok) << c.name;
        if (!c.ok) {
            EXPECT_EQ(decoded.error().display(), "HTTP error: error decoding response body") << c.name;
            continue;
        }
        EXPECT_EQ(decoded->has_value(), c.has_payload) << c.name;
    }
}

TEST(RefreshEnvelope, BothTokensRequired) {
    EXPECT_TRUE(decode_optional_api_response<RefreshTokens>(R"({"data":{"accessToken":"a","refreshToken":"r"}})"));
    // RefreshTokens also decodes from a two-element array; the object form needs both fields.
    EXPECT_TRUE(decode_optional_api_response<RefreshTokens>(R"({"data":["a","r"]})"));
    EXPECT_FALSE(decode_optional_api_response<RefreshTokens>(R"({"data":{"accessToken":"a"}})"));
}

TEST(LoginCallback, Cases) {
    struct Case {
        const char* name;
        std::string request;
        std::optional<std::string> code;
        std::string error;
    };
    const Case cases[] = {
        {"plain GET", "GET /?code=abc HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "abc", ""},
        // Method and path play no part; the value is percent-decoded.
        {"POST elsewhere", "POST /any/path?state=1&code=a%20b HTTP/1.1\r\n\r\n", "a b", ""},
        {"plus is a space", "GET /?code=x+y HTTP/1.1\r\n", "x y", ""},
        {"first code wins", "GET /?code=a&code=b HTTP/1.1\r\n", "a", ""},
        {"empty code", "GET /?code= HTTP/1.1\r\n", "", ""},
        {"bare code", "GET /?code HTTP/1.1\r\n", "", ""},
        {"no line break at all", "GET /?code=z", "z", ""},
        {"name is case-sensitive", "GET /?Code=x HTTP/1.1\r\n", std::nullopt,
         "authentication error: missing login code"},
        // A read that ends inside the first line is judged as it is.
        {"cut in the query", "GET /?co", std::nullopt, "authentication error: missing login code"},
        {"method only", "GET\r\n\r\n", std::nullopt, "authentication error: invalid localhost auth callback"},
        {"nothing read", "", std::nullopt, "authentication error: invalid localhost auth callback"},
        {"port out of range", "GET :99999/?code=a HTTP/1.1\r\n", std::nullopt, "URL error: invalid port number"},
        // Only the first line counts.
        {"code on the second line", "GET / HTTP/1.1\r\nX: /?code=a\r\n", std::nullopt,
         "authentication error: missing login code"},
        {"invalid UTF-8 in the code", "GET /?code=a%FF HTTP/1.1\r\n", "a\xEF\xBF\xBD", ""},
    };
    for (const auto& c : cases) {
        // Returns the first code value from the query of the request's first line. A bad port in
        // the target comes back as a URL error rather than an authentication error.
        auto code = parse_login_callback(c.request);
        if (c.code) {
            ASSERT_TRUE(code.has_value()) << c.name << ": " << code.error().display();
            EXPECT_EQ(*code, *c.code) << c.name;
        } else {
            ASSERT_FALSE(code.has_value()) << c.name;
            EXPECT_EQ(code.error().display(), c.error) << c.name;
        }
    }
}

TEST(LoginCallback, AnswerPage) {
    std::string_view answer = login_complete_answer();
    auto head_end = answer.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string_view::npos);
    EXPECT_EQ(answer.substr(0, head_end),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 151\r\nConnection: close");
    // Content-Length must match the body: the bytes after the blank line are counted against 151.
    EXPECT_EQ(answer.size() - head_end - 4, 151u);
}

TEST(AvatarUrl, Cases) {
    struct Case {
        const char* name;
        std::optional<std::string> avatar;
        std::string want;
    };
    // front ends in two slashes; they are dropped before a path is joined under it.
    const std::string api = "http://localhost:3000/api";
    const std::string front = "https://ravo.example//";
    const Case cases[] = {
        {"absent", std::nullopt, ""},
        {"blank", "  ", ""},
        {"https, trimmed", "  https://cdn.example/a.png ", "https://cdn.example/a.png"},
        {"http refused", "http://cdn.example/a.png", ""},
        {"below the front end", "/media/a.png", "https://ravo.example/media/a.png"},
        // The API origin leaves the port out.
        {"below the API origin", "api/a.png", "http://localhost/api/a.png"},
        {"upper-case scheme", "HTTPS://cdn.example/a.png", ""},
        {"data URL", "data:image/png;base64,AAAA", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_avatar_url(api, front, c.avatar), c.want) << c.name;
    // When the API URL does not parse, a relative path falls back to the front end.
    EXPECT_EQ(resolve_avatar_url("not a url", "https://front.example", std::string("api/a.png")),
              "https://front.example/api/a.png");
}

}  // namespace
}  // namespace ravo::auth
