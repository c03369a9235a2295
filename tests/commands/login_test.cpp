// The browser sign-in end to end, with the worker's steps the login command
// adds: the fake service plays the REST API and the test browser calls the
// loopback callback.
#include <gtest/gtest.h>

#include <regex>

#include "app/commands/account_commands.h"
#include "auth/sign_in.h"
#include "fake_service.h"
#include "test_app.h"
#include "test_support/file_contents.h"

namespace ravo::auth {
namespace {

using state::SecretKind;
using test::FakeService;
using test::TestApp;
using test::TestBrowser;

// This is the request the test browser sends to the loopback listener. Its code "abc" must reach
// the exchange body unchanged.
constexpr const char* callback_request = "GET /?code=abc HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Recorded requests keep the body as raw text, so it is parsed before fields are compared.
nlohmann::json body_of(const nlohmann::json& request) { return nlohmann::json::parse(request["body"].get<std::string>()); }

class SignIn : public ::testing::Test {
protected:
    void SetUp() override {
        app.configure([&](state::AppConfig& c) {
            // A trailing slash is appended to the API URL. The front-end URL is the base for both
            // the sign-in page link and relative avatar paths.
            c.api_url = service.api_url() + "/";
            c.frontend_url = "https://front.example/";
        });
    }

    // The service side of a sign-in that works; single routes are replaced
    // by the tests that need another answer.
    void script_service(std::string token) {
        // These routes describe a sign-in that works. A route registered later for the same method
        // and path replaces the earlier one, which is how single tests change one answer.
        service.route("POST", "/auth/cli-token/request", FakeService::answer(201, nlohmann::json::object()));
        service.route("POST", "/auth/cli-token/exchange",
                      FakeService::answer(200, {{"data", {{"token", token}, {"refreshToken", "refresh-new"}}}}));
        service.route("GET", "/users/me",
                      FakeService::answer(200, {{"data", {{"id", "u-2"}, {"username", "Alice"}, {"avatarUrl", "/media/a.png"}}}}));
        // The status endpoint answers 404, yet CompleteSignIn still succeeds, so a missing status
        // is not fatal to sign-in.
        service.route("GET", "/servers/me/status", FakeService::answer(404, {{"error", "no such endpoint"}}));
        service.route("GET", "/servers/slots", FakeService::answer(200, 3));
        service.route("PATCH", "/servers/me", FakeService::answer(200, nlohmann::json::object()));
    }

    // Bob (u-1) signed in before, as a renderer, with his tokens stored.
    void bob_signed_in_before(const std::string& token) {
        // These are the stored tokens and settings that an account change must clear and that a
        // failed sign-in must leave alone.
        app.set_secret(SecretKind::api_token, token);
        app.set_secret(SecretKind::worker_token, "worker-old");
        app.configure([](state::AppConfig& c) {
            c.user_id = "u-1";
            c.username = "Bob";
            c.is_server = true;
        });
    }

    Result<void> sign_in(std::shared_ptr<TestBrowser> browser, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        // The scope makes the login command open this test browser, and the limit bounds how long
        // it waits for the callback.
        test::BrowserScope scope(browser);
        return app.run(app::login(app.app(), limit));
    }

    FakeService service;
    TestApp app;
};

TEST_F(SignIn, CompleteSignIn) {
    std::string token = test::jwt_expiring_in(3600);
    script_service(token);
    auto browser = std::make_shared<TestBrowser>(callback_request);

    auto done = sign_in(browser);
    ASSERT_TRUE(done.has_value()) << done.error().display();

    auto created = service.requests_to("POST", "/auth/cli-token/request");
    ASSERT_EQ(created.size(), 1u);
    auto create_body = body_of(created[0]);
    // The requestId and the challenge must each be exactly 64 lowercase hex digits, and they must
    // differ from each other.
    std::regex hex64("[0-9a-f]{64}");
    ASSERT_TRUE(std::regex_match(create_body["requestId"].get<std::string>(), hex64));
    ASSERT_TRUE(std::regex_match(create_body["challenge"].get<std::string>(), hex64));
    EXPECT_NE(create_body["requestId"], create_body["challenge"]);
    // The port sent to the service is the port the loopback listener actually bound, and that same
    // port appears in the browser URL.
    EXPECT_EQ(create_body["port"], browser->port());
    // The raw body must begin with the challenge key, so the key order of the serialised body is
    // checked as well as its values.
    EXPECT_EQ(created[0]["body"].get<std::string>().find("{\"challenge\""), 0u);  // keys in order

    ASSERT_EQ(browser->urls().size(), 1u);
    EXPECT_EQ(browser->urls()[0], "https://front.example/cli-auth?port=" + std::to_string(browser->port()) +
                                      "&request=" + create_body["requestId"].get<std::string>());
    // The callback connection receives the login-complete page before the command goes on.
    EXPECT_EQ(browser->callback_answer(), std::string(login_complete_answer()));

    auto exchanged = service.requests_to("POST", "/auth/cli-token/exchange");
    ASSERT_EQ(exchanged.size(), 1u);
    // The exchange echoes the challenge and requestId from the create request and adds the code
    // taken from the callback.
    EXPECT_EQ(body_of(exchanged[0]), nlohmann::json({{"challenge", create_body["challenge"]},
                                                      {"code", "abc"},
                                                      {"requestId", create_body["requestId"]}}));
    auto me = service.requests_to("GET", "/users/me");
    ASSERT_EQ(me.size(), 1u);
    // Both the profile read and the status read use the newly exchanged token as the bearer.
    EXPECT_EQ(me[0]["headers"]["authorization"], "Bearer " + token);
    auto status = service.requests_to("GET", "/servers/me/status");
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0]["headers"]["authorization"], "Bearer " + token);

    EXPECT_EQ(app.secret(SecretKind::api_token), token);
    EXPECT_EQ(app.secret(SecretKind::refresh_token), "refresh-new");
    auto config = app.config();
    EXPECT_EQ(config.user_id, "u-2");
    EXPECT_EQ(config.username, "Alice");
    EXPECT_EQ(config.user_avatar_url, "https://front.example/media/a.png");

    auto logs = app.sink().logs();
    ASSERT_GE(logs.size(), 2u);
    EXPECT_EQ(logs.front(), "Opening browser auth flow on localhost port " + std::to_string(browser->port()));
    EXPECT_EQ(logs.back(), "Authenticated successfully");
    // The command finishes by publishing an app:state event, so listeners see the signed-in state.
    EXPECT_EQ(app.sink().events().back().name, "app:state");

    // The port is closed once the page has been sent.
    EXPECT_FALSE(test::raw_exchange(browser->port(), callback_request).has_value());
}

TEST_F(SignIn, AccountChangeDisconnectsThePreviousRenderer) {
    std::string old_token = test::jwt_expiring_in(3600);
    bob_signed_in_before(old_token);
    // Bob's renderer is registered and active. Signing in as Alice (u-2) instead of u-1 counts as
    // an account change.
    app.configure([](state::AppConfig& c) {
        c.registered_user_id = "u-1";
        c.server_client_id = "client-1";
        c.server_status = "ACTIVE";
        c.server_auto_reconnect = true;
        c.server_name = "Bob's PC";
    });
    std::string token = test::jwt_expiring_in(7200);
    script_service(token);

    auto done = sign_in(std::make_shared<TestBrowser>(callback_request));
    ASSERT_TRUE(done.has_value()) << done.error().display();

    auto logs = app.sink().logs();
    EXPECT_NE(std::find(logs.begin(), logs.end(),
                        "Account changed from Bob to Alice; disconnecting previous renderer session"),
              logs.end());
    // The disconnect notice goes out for the previous account.
    auto patch = service.requests_to("PATCH", "/servers/me");
    ASSERT_EQ(patch.size(), 1u);
    // The disconnect is sent with Bob's old token, so the service ends the previous account's
    // session and not the new one.
    EXPECT_EQ(patch[0]["headers"]["authorization"], "Bearer " + old_token);

    // The account change drops the worker token and every renderer registration field. server_name
    // is kept, since it describes the machine.
    EXPECT_FALSE(app.secret(SecretKind::worker_token).has_value());
    auto config = app.config();
    EXPECT_EQ(config.user_id, "u-2");
    EXPECT_FALSE(config.is_server);
    EXPECT_EQ(config.registered_user_id, "");
    EXPECT_EQ(config.server_client_id, "");
    EXPECT_EQ(config.server_status, "");
    EXPECT_FALSE(config.server_auto_reconnect);
    EXPECT_EQ(config.server_name, "Bob's PC");
}

// A current user whose name the settings file cannot hold: the sign-in
// fails before it ends the previous account's session or stores a token.
TEST_F(SignIn, AUserTheSettingsCannotHoldChangesNothing) {
    const std::string old_token = test::jwt_expiring_in(3600);
    bob_signed_in_before(old_token);
    // The file 1000 bytes short of its limit, so a modest answer tips it over.
    const std::size_t base = test::read_file(app.paths().config_file).size();
    // The server name pads the file to 1000 bytes under the limit, so the 2000-character username
    // pushes it past the limit.
    app.configure([&](state::AppConfig& c) { c.server_name.assign(state::max_config_file_bytes - base - 1000, 's'); });
    script_service(test::jwt_expiring_in(7200));
    service.route("GET", "/users/me",
                  FakeService::answer(200, {{"data", {{"id", "u-2"}, {"username", std::string(2000, 'A')}}}}));
    const std::string before = test::read_file(app.paths().config_file);

    auto done = sign_in(std::make_shared<TestBrowser>(callback_request));
    // The failure is a config error, and it leaves everything unchanged. The file is byte for byte
    // the same, neither token changes, no refresh token is stored, no disconnect PATCH is sent,
    // and is_server stays true. So the size check runs before any of those steps.
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().kind, ErrorKind::config) << done.error().display();
    EXPECT_EQ(test::read_file(app.paths().config_file), before);
    EXPECT_EQ(app.secret(SecretKind::api_token), old_token);
    EXPECT_EQ(app.secret(SecretKind::worker_token), "worker-old");
    EXPECT_FALSE(app.secret(SecretKind::refresh_token).has_value());
    EXPECT_TRUE(service.requests_to("PATCH", "/servers/me").empty());
    EXPECT_TRUE(app.config().is_server);
}

TEST_F(SignIn, SameOrBlankPreviousUserIsNoAccountChange) {
    // Neither the same id as the new user nor a blank id counts as a previous account. In both
    // rounds the worker token and is_server survive.
    for (std::string previous : {"u-2", "  "}) {
        app.configure([&](state::AppConfig& c) {
            c.user_id = previous;
            c.is_server = true;
            c.registered_user_id = previous;
        });
        app.set_secret(SecretKind::worker_token, "worker-1");
        script_service(test::jwt_expiring_in(3600));
        // The sink is cleared so that each round checks only its own logs.
        app.sink().clear();
        auto done = sign_in(std::make_shared<TestBrowser>(callback_request));
        ASSERT_TRUE(done.has_value()) << done.error().display();
        for (const auto& line : app.sink().logs()) EXPECT_EQ(line.find("Account changed"), std::string::npos) << line;
        EXPECT_EQ(app.secret(SecretKind::worker_token), "worker-1");
        EXPECT_TRUE(app.config().is_server);
    }
}

TEST_F(SignIn, FailuresLeaveTokensAndSettingsAsTheyWere) {
    struct Case {
        const char* name;
        std::optional<std::string> callback;  // what the browser sends; none: the browser fails
        std::function<void(FakeService&)> script;
        std::string error;
        bool browser_opened;
    };
    // This builds a case script that replaces only the exchange route and leaves the rest of
    // script_service in place.
    auto exchange = [](nlohmann::json response) {
        return [response](FakeService& s) { s.route("POST", "/auth/cli-token/exchange", response); };
    };
    const Case cases[] = {
        {"create refused", callback_request,
         [](FakeService& s) { s.route("POST", "/auth/cli-token/request", FakeService::answer(404, {})); },
         "authentication error: failed to create desktop auth request: 404 Not Found", false},
        {"browser cannot be opened", std::nullopt, [](FakeService&) {},
         "process error: failed to open browser: no browser here", false},
        {"callback without a target", std::string("GET\r\n\r\n"), [](FakeService&) {},
         "authentication error: invalid localhost auth callback", true},
        {"callback without a code", std::string("GET /?state=1 HTTP/1.1\r\n\r\n"), [](FakeService&) {},
         "authentication error: missing login code", true},
        {"exchange refused", callback_request, exchange(FakeService::answer(401, {{"error", "bad code"}})),
         "authentication error: failed to exchange desktop login code: 401 Unauthorized", true},
        {"exchange without payload", callback_request, exchange(FakeService::answer(200, {{"data", nullptr}})),
         "authentication error: missing token exchange payload", true},
        // A blank token would store nothing yet report success.
        {"exchange with a blank token", callback_request,
         exchange(FakeService::answer(200, {{"data", {{"token", "  "}, {"refreshToken", "r"}}}})),
         "authentication error: missing token exchange payload", true},
        {"exchange answer not JSON", callback_request, exchange({{"status", 200}, {"text", "<html>"}}),
         "HTTP error: error decoding response body", true},
    };
    // The old tokens and user must still be there after every failure below.
    app.set_secret(SecretKind::api_token, "old-access");
    app.set_secret(SecretKind::refresh_token, "old-refresh");
    app.configure([](state::AppConfig& c) {
        c.user_id = "u-1";
        c.username = "Bob";
    });
    for (const auto& c : cases) {
        // Routes and recorded requests are reset for each case, so one case's override or requests
        // cannot leak into the next.
        service.clear_routes();
        service.clear_requests();
        script_service(test::jwt_expiring_in(3600));
        c.script(service);
        std::string config_before = app.config_text();
        auto browser = std::make_shared<TestBrowser>(c.callback);
        // With no callback, the browser fails to open instead of calling the port.
        if (!c.callback) browser->fail_with("no browser here");

        auto done = sign_in(browser);
        ASSERT_FALSE(done.has_value()) << c.name;
        EXPECT_EQ(done.error().display(), c.error) << c.name;
        // A URL is recorded only when opening succeeds. No URL is recorded when creating the
        // request fails or when the browser fails.
        EXPECT_EQ(browser->urls().size(), c.browser_opened ? 1u : 0u) << c.name;
        if (c.error.ends_with("auth callback") || c.error.ends_with("missing login code")) {
            // A refused callback closes the browser's connection unanswered.
            EXPECT_EQ(browser->callback_answer(), std::string()) << c.name;
        }
        EXPECT_EQ(app.secret(SecretKind::api_token), "old-access") << c.name;
        EXPECT_EQ(app.secret(SecretKind::refresh_token), "old-refresh") << c.name;
        EXPECT_EQ(app.config_text(), config_before) << c.name;
        // The profile is never read on failure, since it is fetched only after a token has been
        // exchanged.
        EXPECT_TRUE(service.requests_to("GET", "/users/me").empty()) << c.name;
    }
}

TEST_F(SignIn, NoCallbackTimesOutAndClosesThePort) {
    script_service(test::jwt_expiring_in(3600));
    // This browser opens the URL but never calls back, so only the 300 ms limit ends the wait.
    auto browser = std::make_shared<TestBrowser>();
    auto done = sign_in(browser, std::chrono::milliseconds(300));
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().display(), "authentication error: authentication timed out");
    // A nonzero port shows the listener was opened. The refused exchange that follows shows it has
    // been closed.
    ASSERT_NE(browser->port(), 0);
    EXPECT_FALSE(test::raw_exchange(browser->port(), callback_request).has_value());
    EXPECT_FALSE(app.secret(SecretKind::api_token).has_value());
}

TEST_F(SignIn, PartialAnswersOfTheService) {
    // No refresh token in the exchange, and the user cannot be read: the
    // stored refresh token stays, the exchange's name is taken, the id kept.
    app.set_secret(SecretKind::refresh_token, "old-refresh");
    app.configure([](state::AppConfig& c) {
        c.user_id = "u-1";
        c.username = "Bob";
        c.user_avatar_url = "https://cdn.example/bob.png";
    });
    std::string token = test::jwt_expiring_in(3600);
    script_service(token);
    // The exchange carries a username but no refreshToken.
    service.route("POST", "/auth/cli-token/exchange", FakeService::answer(200, {{"data", {{"token", token}, {"username", "Alice"}}}}));
    // The profile read fails with 401, yet the sign-in still succeeds. It takes what the exchange
    // gave and keeps the stored id and avatar.
    service.route("GET", "/users/me", FakeService::answer(401, {{"error", "no"}}));

    auto done = sign_in(std::make_shared<TestBrowser>(callback_request));
    ASSERT_TRUE(done.has_value()) << done.error().display();
    EXPECT_EQ(app.secret(SecretKind::api_token), token);
    EXPECT_EQ(app.secret(SecretKind::refresh_token), "old-refresh");
    auto config = app.config();
    EXPECT_EQ(config.username, "Alice");
    EXPECT_EQ(config.user_id, "u-1");
    EXPECT_EQ(config.user_avatar_url, "https://cdn.example/bob.png");
}

}  // namespace
}  // namespace ravo::auth
