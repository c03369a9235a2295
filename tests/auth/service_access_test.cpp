// valid_access_token against the fake service: fresh, stale, refused,
// failing and concurrent refreshes.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "auth/service_access.h"
#include "fake_service.h"
#include "test_app.h"

namespace ravo::auth {
namespace {

using state::SecretKind;
using test::FakeService;
using test::TestApp;

// service is declared before app, so it is built first and its URL is known when SetUp configures
// the app; app is destroyed first.
class ValidAccessToken : public ::testing::Test {
protected:
    void SetUp() override {
        // Trailing slashes in the base URL must not change the request URL.
        app.configure([&](state::AppConfig& c) { c.api_url = service.api_url() + "//"; });
        // The webhook and worker secrets are set so the sign-out tests can see which secrets a
        // refusal deletes and which it keeps.
        app.set_secret(SecretKind::discord_webhook, "https://discord.com/api/webhooks/1/x");
        app.set_secret(SecretKind::worker_token, "worker-1");
        // Drops the events emitted during setup, so each test counts only its own app:state
        // emissions.
        app.sink().clear();
    }

    // Runs the coroutine to completion. The outer Result carries errors; the inner optional is
    // empty when no token can be had.
    Result<std::optional<std::string>> call() { return app.run(valid_access_token(app.app())); }

    // Replaces whatever refresh answer was routed before.
    void refresh_answers(nlohmann::json response) { service.route("POST", "/auth/refresh", std::move(response)); }

    FakeService service;
    TestApp app;
};

TEST_F(ValidAccessToken, FreshTokenIsUsedWithoutARequest) {
    // An hour left is beyond the freshness margin, so no request is made and no state is emitted.
    std::string token = test::jwt_expiring_in(3600);
    app.set_secret(SecretKind::api_token, token);
    app.set_secret(SecretKind::refresh_token, "refresh-1");
    auto got = call();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, token);
    EXPECT_TRUE(service.requests().empty());
    EXPECT_EQ(app.sink().count("app:state"), 0u);
}

TEST_F(ValidAccessToken, StaleTokenWithoutRefreshTokenIsNone) {
    // Thirty seconds left counts as stale. With no refresh token the result is an empty optional,
    // not an error, and no secret is deleted.
    std::string stale = test::jwt_expiring_in(30);
    app.set_secret(SecretKind::api_token, stale);
    auto got = call();
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->has_value());
    EXPECT_TRUE(service.requests().empty());
    EXPECT_EQ(app.secret(SecretKind::api_token), stale);  // left on disk
}

TEST_F(ValidAccessToken, StaleTokenIsRefreshed) {
    std::string fresh = test::jwt_expiring_in(3600);
    // Already expired ten seconds ago.
    app.set_secret(SecretKind::api_token, test::jwt_expiring_in(-10));
    app.set_secret(SecretKind::refresh_token, "refresh-1");
    refresh_answers(FakeService::answer(200, {{"data", {{"accessToken", fresh}, {"refreshToken", "refresh-2"}}}}));

    auto got = call();
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, fresh);
    EXPECT_EQ(app.secret(SecretKind::api_token), fresh);
    EXPECT_EQ(app.secret(SecretKind::refresh_token), "refresh-2");
    // Storing both rotated tokens emits exactly one app:state.
    EXPECT_EQ(app.sink().count("app:state"), 1u);

    auto sent = service.requests_to("POST", "/auth/refresh");
    ASSERT_EQ(sent.size(), 1u);
    // The body carries only the stored refresh token as JSON, and the request goes out without an
    // authorization header.
    EXPECT_EQ(nlohmann::json::parse(sent[0]["body"].get<std::string>()), nlohmann::json({{"refreshToken", "refresh-1"}}));
    EXPECT_EQ(sent[0]["headers"]["content-type"], "application/json");
    EXPECT_FALSE(sent[0]["headers"].contains("authorization"));
}

TEST_F(ValidAccessToken, AnswersThatChangeNothing) {
    struct Case {
        const char* name;
        nlohmann::json response;
        const char* error;  // else none
    };
    // The two error texts: one for an answer that fails to decode, one for an answer whose access
    // token is unusable.
    const char* decoding = "HTTP error: error decoding response body";
    const char* no_token = "HTTP error: token refresh answered without an access token";
    const Case cases[] = {
        {"data null", FakeService::answer(200, {{"data", nullptr}}), nullptr},
        {"empty object", FakeService::answer(200, nlohmann::json::object()), nullptr},
        // A payload without its refresh token is a decoding failure.
        {"refreshToken missing", FakeService::answer(200, {{"data", {{"accessToken", "a"}}}}), decoding},
        {"not JSON", {{"status", 200}, {"text", "<html>"}}, decoding},
        // A blank access token would delete the stored one and go out as
        // an empty bearer.
        {"accessToken empty", FakeService::answer(200, {{"data", {{"accessToken", ""}, {"refreshToken", "r-2"}}}}),
         no_token},
        {"accessToken blank",
         FakeService::answer(200, {{"data", {{"accessToken", " \t\n"}, {"refreshToken", "r-2"}}}}), no_token},
    };
    // Every case starts from the same stored tokens and a cleared sink, so the checks below show
    // that no answer here writes or deletes a secret or emits state.
    for (const auto& c : cases) {
        app.set_secret(SecretKind::api_token, "stale");
        app.set_secret(SecretKind::refresh_token, "refresh-1");
        app.sink().clear();
        refresh_answers(c.response);
        auto got = call();
        // A null error means the answer counts as "no token": a success holding an empty optional.
        if (c.error) {
            ASSERT_FALSE(got.has_value()) << c.name;
            EXPECT_EQ(got.error().display(), c.error) << c.name;
        } else {
            ASSERT_TRUE(got.has_value()) << c.name;
            EXPECT_FALSE(got->has_value()) << c.name;
        }
        EXPECT_EQ(app.secret(SecretKind::api_token), "stale") << c.name;
        EXPECT_EQ(app.secret(SecretKind::refresh_token), "refresh-1") << c.name;
        EXPECT_EQ(app.sink().count("app:state"), 0u) << c.name;
    }
}

TEST_F(ValidAccessToken, RefusedRefreshSignsOut) {
    // 400, 401 and 403 are refusals. The answer is no token, the three service tokens are deleted,
    // one state update goes out, and the webhook secret and config.json stay untouched.
    for (int status : {400, 401, 403}) {
        app.set_secret(SecretKind::api_token, "stale");
        app.set_secret(SecretKind::refresh_token, "refresh-1");
        app.set_secret(SecretKind::worker_token, "worker-1");
        // Captured to show that sign-out leaves the configuration file byte for byte.
        std::string config_before = app.config_text();
        app.sink().clear();
        refresh_answers(FakeService::answer(status, {{"error", "no"}}));

        auto got = call();
        ASSERT_TRUE(got.has_value()) << status;
        EXPECT_FALSE(got->has_value()) << status;
        EXPECT_FALSE(std::filesystem::exists(app.paths().secrets_dir / "api_token.dpapi")) << status;
        EXPECT_FALSE(std::filesystem::exists(app.paths().secrets_dir / "refresh_token.dpapi")) << status;
        EXPECT_FALSE(std::filesystem::exists(app.paths().secrets_dir / "worker_token.dpapi")) << status;
        EXPECT_TRUE(app.secret(SecretKind::discord_webhook).has_value()) << status;
        EXPECT_EQ(app.config_text(), config_before) << status;
        EXPECT_EQ(app.sink().count("app:state"), 1u) << status;
    }
}

// A passing server error or rate limit must not sign the user out.
TEST_F(ValidAccessToken, ServerErrorsKeepTheTokens) {
    // 429 and 5xx answers come back as an http error naming the status and the refresh URL, and
    // every token stays.
    for (int status : {429, 500, 502, 503}) {
        app.set_secret(SecretKind::api_token, "stale");
        app.set_secret(SecretKind::refresh_token, "refresh-1");
        app.sink().clear();
        refresh_answers(FakeService::answer(status, {{"error", "busy"}}));

        auto got = call();
        ASSERT_FALSE(got.has_value()) << status;
        EXPECT_EQ(got.error().kind, ErrorKind::http) << status;
        EXPECT_NE(got.error().message.find(std::to_string(status)), std::string::npos) << got.error().message;
        // The URL in the message has a single slash before auth, although SetUp gave the base URL
        // two trailing slashes.
        EXPECT_NE(got.error().message.find(service.api_url() + "/auth/refresh"), std::string::npos)
            << got.error().message;
        EXPECT_EQ(app.secret(SecretKind::api_token), "stale") << status;
        EXPECT_EQ(app.secret(SecretKind::refresh_token), "refresh-1") << status;
        EXPECT_EQ(app.secret(SecretKind::worker_token), "worker-1") << status;
        EXPECT_EQ(app.sink().count("app:state"), 0u) << status;
    }
}

TEST_F(ValidAccessToken, UnreachableServiceKeepsTheTokens) {
    app.set_secret(SecretKind::api_token, "stale");
    app.set_secret(SecretKind::refresh_token, "refresh-1");
    // A stopped service gives a transport error, handled like a server error: the refresh token
    // stays.
    service.stop();
    auto got = call();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, ErrorKind::http);
    EXPECT_EQ(app.secret(SecretKind::refresh_token), "refresh-1");
}

// A service that rotates refresh tokens refuses the second use of one:
// concurrent callers must share a single refresh.
TEST_F(ValidAccessToken, ConcurrentCallersShareOneRefresh) {
    using namespace boost::asio::experimental::awaitable_operators;
    std::string fresh = test::jwt_expiring_in(3600);
    app.set_secret(SecretKind::api_token, "stale");
    app.set_secret(SecretKind::refresh_token, "refresh-1");
    nlohmann::json first = FakeService::answer(200, {{"data", {{"accessToken", fresh}, {"refreshToken", "refresh-2"}}}});
    // Holding the first answer back 400 ms keeps it in flight while the other callers arrive. A
    // second request would get the 401 and sign the user out.
    first["delayMs"] = 400;
    refresh_answers({first, FakeService::answer(401, {{"error", "refresh token reused"}})});

    auto handle = app.app();
    // The && from awaitable_operators runs the four coroutines concurrently and yields all four
    // results.
    auto [a, b, c, d] = app.run(valid_access_token(handle) && valid_access_token(handle) &&
                                valid_access_token(handle) && valid_access_token(handle));
    for (const auto* got : {&a, &b, &c, &d}) {
        ASSERT_TRUE(got->has_value()) << got->error().display();
        EXPECT_EQ(**got, fresh);
    }
    // All four got the fresh token from a single request, and the rotated refresh token was
    // stored.
    EXPECT_EQ(service.requests_to("POST", "/auth/refresh").size(), 1u);
    EXPECT_EQ(app.secret(SecretKind::refresh_token), "refresh-2");

    // The flight is over: a later stale token refreshes again.
    app.set_secret(SecretKind::api_token, "stale");
    // A fresh answer for the second, separate refresh.
    refresh_answers(FakeService::answer(200, {{"data", {{"accessToken", fresh}, {"refreshToken", "refresh-3"}}}}));
    ASSERT_TRUE(call().has_value());
    EXPECT_EQ(app.secret(SecretKind::refresh_token), "refresh-3");
}

}  // namespace
}  // namespace ravo::auth
