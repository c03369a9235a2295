// The auto renderer's commands through the command table, and the Discord
// webhook test against the fake service.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/commands/commands.h"
#include "command_call.h"
#include "fake_service.h"
#include "state/secrets.h"
#include "support/url.h"
#include "test_app.h"
#include "watcher/discord.h"
#include "watcher/watcher.h"
#include "watcher_fixtures.h"
#include "test_support/env.h"

namespace ravo::watcher {
namespace {

using app::CommandReply;
using state::SecretKind;
using test::FakeService;

// Fixture that fills its own command table through register_commands and calls commands by name
// against a separate TestApp for each test, so configuration, secrets and the event sink never
// carry over between tests.
class WatcherCommands : public ::testing::Test {
protected:
    WatcherCommands() {
        // Unsetting LOCALAPPDATA keeps the host's environment out of osu!stable detection;
        // StartAndStop expects detection to fail until a path override is configured.
        test::set_env("LOCALAPPDATA", std::nullopt);
        app::register_commands(table);
    }
    // Stops the watcher even if a test left it running, then waits for the scan loop count to
    // reach zero; this runs before the members are destroyed, so no loop outlives the TestApp it
    // reads.
    ~WatcherCommands() override {
        stop_replay_watcher(app.app());
        EXPECT_TRUE(testing::wait_until([] { return running_scan_loops() == 0; }));
    }

    // Blocks until the command answers, within the 30-second limit of call_command, and passes an
    // empty JSON object as arguments.
    CommandReply call(std::string_view name) { return testing::call_command(table, app.app(), name); }

    test::TestApp app;
    app::CommandTable table;
};

TEST_F(WatcherCommands, StartAndStop) {
    // Without an override, start answers with the configuration error text and moves the status to
    // error rather than leaving it stopped.
    EXPECT_EQ(call("start_watcher"),
              CommandReply(std::unexpected(std::string(
                  "configuration error: could not detect osu!stable. Set an osu!stable path override in Settings"))));
    EXPECT_EQ(testing::watcher_status(app.app()), state::WatcherStatus::error);

    testing::OsuInstall osu(app.root() / "osu");
    app.configure([&](state::AppConfig& c) { c.auto_renderer.osu_stable_path_override = osu.root.string(); });
    // Success with no value comes back as the JSON text "null".
    EXPECT_EQ(call("start_watcher"), CommandReply(std::string("null")));
    EXPECT_EQ(testing::watcher_status(app.app()), state::WatcherStatus::running);
    EXPECT_EQ(call("stop_watcher"), CommandReply(std::string("null")));
    EXPECT_EQ(testing::watcher_status(app.app()), state::WatcherStatus::stopped);
    // back() checks only the newest log line, so earlier start lines do not matter here.
    EXPECT_EQ(app.sink().logs().back(), "Auto renderer watcher stopped");
}

TEST_F(WatcherCommands, DiscordTestWithoutWebhookSendsNothing) {
    FakeService service;
    app.configure([&](state::AppConfig& c) {
        c.api_url = service.api_url();
        c.discord.enabled = true;
    });
    // Discord is enabled but no webhook secret is stored: the reply is "false", with no request
    // and no event.
    EXPECT_EQ(call("test_discord_webhook"), CommandReply(std::string("false")));
    EXPECT_TRUE(service.requests().empty());
    EXPECT_TRUE(app.sink().events().empty());
}

TEST_F(WatcherCommands, DiscordTestRefusesAStoredUrlOfAnotherHost) {
    // A secret file written around the settings command is still checked.
    FakeService service;
    app.set_secret(SecretKind::discord_webhook, service.origin() + "/api/v1/webhook");
    auto reply = call("test_discord_webhook");
    // The expected text comes from validate_discord_webhook itself on the same URL, so the command
    // must give exactly the validator's refusal; ASSERT_FALSE first confirms the validator does
    // refuse the fake service's origin.
    auto refused = url::validate_discord_webhook(service.origin() + "/api/v1/webhook");
    ASSERT_FALSE(refused);
    EXPECT_EQ(reply, CommandReply(std::unexpected(refused.error().display())));
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(WatcherCommands, DiscordTestSendsOnlyToTheHostThatWasChecked) {
    // The check reads host discord.com in these; a plain reader of the raw
    // text would post to the fake service on 127.0.0.1.
    FakeService service;
    // The route makes a request that slipped through succeed and be recorded; the closing check
    // expects none.
    service.route("POST", "/webhooks/1/abc", FakeService::answer(204, {}));
    const std::string port = std::to_string(service.port());
    const std::string hidden_hosts[] = {
        "https://discord.com\\@127.0.0.1:" + port + "/api/v1/webhooks/1/abc",
        "https://x@discord.com@127.0.0.1:" + port + "/api/v1/webhooks/1/abc",
    };
    for (const std::string& url : hidden_hosts) {
        app.set_secret(SecretKind::discord_webhook, url);
        // Each variant must be refused with the plain invalid-input text; streaming the URL names
        // the variant that failed.
        EXPECT_EQ(call("test_discord_webhook"),
                  CommandReply(std::unexpected(std::string("invalid input: invalid Discord webhook URL"))))
            << url;
    }
    EXPECT_TRUE(service.requests().empty());
}

// Calls post_discord_test_message directly, once per fake answer; the result is an error only when
// the post fails, and otherwise a bool telling whether the status counted as accepted (204 and 200
// true; 401, 404 and 302 false).
TEST(DiscordMessage, PostsTheFixedTextAndReportsTheStatus) {
    test::TestApp app;
    FakeService service;
    const std::string url = service.api_url() + "/webhooks/1/abc";
    struct Case {
        const char* name;
        nlohmann::json answer;
        bool want;
    };
    const Case cases[] = {
        // Discord answers 204 to a webhook post.
        {"204", nlohmann::json{{"status", 204}}, true},
        {"200 with a body", FakeService::answer(200, {{"id", "1"}}), true},
        // A refusal is a plain false, not an error.
        {"401", FakeService::answer(401, {{"message", "Invalid Webhook Token"}}), false},
        {"404", FakeService::answer(404, {{"message", "Unknown Webhook"}}), false},
        {"302 without a location", nlohmann::json{{"status", 302}}, false},
    };
    for (const Case& c : cases) {
        // Clearing the log for each case lets the size check count exactly the one POST that case
        // made.
        service.clear_requests();
        service.route("POST", "/webhooks/1/abc", c.answer);
        auto sent = app.run(post_discord_test_message(app.app(), url));
        ASSERT_TRUE(sent) << c.name << ": " << sent.error().display();
        EXPECT_EQ(*sent, c.want) << c.name;
        auto requests = service.requests_to("POST", "/webhooks/1/abc");
        ASSERT_EQ(requests.size(), 1u) << c.name;
        EXPECT_EQ(requests[0]["body"], R"({"content":"Ravo Desktop Client test notification"})") << c.name;
        EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json") << c.name;
        // The webhook post carries no authorization header.
        EXPECT_FALSE(requests[0]["headers"].contains("authorization")) << c.name;
    }
    // No outcome of the test post, accepted or refused, emits an event.
    EXPECT_TRUE(app.sink().events().empty());

    // Only a webhook that cannot be reached is an error.
    service.stop();
    auto unreachable = app.run(post_discord_test_message(app.app(), url));
    ASSERT_FALSE(unreachable);
    // With the service stopped the post cannot connect, and only this case yields an error, of
    // kind http.
    EXPECT_EQ(unreachable.error().kind, ErrorKind::http);
}

}  // namespace
}  // namespace ravo::watcher
