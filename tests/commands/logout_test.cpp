// Logout: the worker disconnect first, then the tokens and the account.
#include <gtest/gtest.h>

#include "app/commands/account_commands.h"
#include "fake_service.h"
#include "support/files.h"
#include "test_app.h"

namespace ravo::auth {
namespace {

using state::SecretKind;
using test::FakeService;
using test::TestApp;

class Logout : public ::testing::Test {
protected:
    // The fixture is a signed-in, registered renderer. The webhook secret is set so the test can
    // check that logout keeps it.
    void SetUp() override {
        app.configure([&](state::AppConfig& c) {
            c.api_url = service.api_url();
            c.user_id = "u-1";
            c.username = "Bob";
            c.user_avatar_url = "https://cdn.example/bob.png";
            c.is_server = true;
            c.registered_user_id = "u-1";
            c.server_client_id = "client-1";
            c.server_status = "ACTIVE";
            c.server_auto_reconnect = true;
            c.server_name = "Bob's PC";
            c.server_gpu = "GPU 1";
        });
        app.set_secret(SecretKind::refresh_token, "refresh-1");
        app.set_secret(SecretKind::worker_token, "worker-1");
        app.set_secret(SecretKind::discord_webhook, "https://discord.com/api/webhooks/1/x");
        // The disconnect goes out as a PATCH to this route.
        service.route("PATCH", "/servers/me", FakeService::answer(200, nlohmann::json::object()));
    }

    void expect_signed_out() {
        // Secrets are checked as files on disk, so a leftover empty file would also fail the
        // check.
        for (auto kind : {"api_token", "refresh_token", "worker_token"})
            EXPECT_FALSE(std::filesystem::exists(app.paths().secrets_dir / (std::string(kind) + ".dpapi"))) << kind;
        EXPECT_TRUE(app.secret(SecretKind::discord_webhook).has_value());
        auto config = app.config();
        EXPECT_EQ(config.user_id, "");
        EXPECT_EQ(config.username, "");
        EXPECT_EQ(config.user_avatar_url, "");
        EXPECT_FALSE(config.is_server);
        EXPECT_EQ(config.registered_user_id, "");
        EXPECT_EQ(config.server_client_id, "");
        EXPECT_EQ(config.server_status, "");
        EXPECT_FALSE(config.server_auto_reconnect);
        // The machine settings (server name, GPU and machine id) outlive the account.
        EXPECT_EQ(config.server_name, "Bob's PC");
        EXPECT_EQ(config.server_gpu, "GPU 1");
        EXPECT_EQ(config.machine_id, machine_id);
        auto logs = app.sink().logs();
        ASSERT_FALSE(logs.empty());
        EXPECT_EQ(logs.back(), "Logged out");
        EXPECT_EQ(app.sink().events().back().name, "app:state");
    }

    FakeService service;
    TestApp app;
    // This member is declared after app, so app is constructed first, and the id is the one app
    // created.
    std::string machine_id = app.config().machine_id;
};

TEST_F(Logout, SignedInDisconnectsThenForgetsTheAccount) {
    std::string token = test::jwt_expiring_in(3600);
    app.set_secret(SecretKind::api_token, token);
    auto done = app.run(app::logout(app.app()));
    ASSERT_TRUE(done.has_value()) << done.error().display();
    auto patch = service.requests_to("PATCH", "/servers/me");
    ASSERT_EQ(patch.size(), 1u);
    // The disconnect is sent with the stored API token before that token is deleted.
    EXPECT_EQ(patch[0]["headers"]["authorization"], "Bearer " + token);
    expect_signed_out();
    auto logs = app.sink().logs();
    EXPECT_NE(std::find(logs.begin(), logs.end(), "Worker disconnected"), logs.end());
}

TEST_F(Logout, SignedOutStillRunsEveryStep) {
    // With no API token and an empty refresh token, no request reaches the service at all, yet
    // logout completes every local step.
    app.set_secret(SecretKind::refresh_token, "");
    auto done = app.run(app::logout(app.app()));
    ASSERT_TRUE(done.has_value()) << done.error().display();
    EXPECT_TRUE(service.requests().empty());
    expect_signed_out();
}

TEST_F(Logout, FailingDisconnectDoesNotStopIt) {
    // A stale token whose refresh cannot reach the service.
    app.set_secret(SecretKind::api_token, test::jwt_expiring_in(-5));
    service.stop();
    auto done = app.run(app::logout(app.app()));
    ASSERT_TRUE(done.has_value()) << done.error().display();
    expect_signed_out();
}

TEST_F(Logout, UnreadableSettingsFailAfterTheTokensAreGone) {
    app.set_secret(SecretKind::api_token, test::jwt_expiring_in(3600));
    // Corrupt settings make logout fail with a json error. By then the tokens are already deleted,
    // and the unreadable file is left as it was.
    ASSERT_TRUE(files::write_atomic(app.paths().config_file, "{ not json"));
    auto done = app.run(app::logout(app.app()));
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().kind, ErrorKind::json);
    EXPECT_FALSE(app.secret(SecretKind::api_token).has_value());
    EXPECT_FALSE(app.secret(SecretKind::worker_token).has_value());
    EXPECT_EQ(*files::read_text(app.paths().config_file), "{ not json");
}

}  // namespace
}  // namespace ravo::auth
