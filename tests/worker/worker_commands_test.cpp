// The worker commands through the command table: argument forms and the
// JSON replies the UI receives.
#include <gtest/gtest.h>

#include <future>

#include "app/commands/worker_commands.h"
#include "fake_service.h"
#include "test_app.h"

namespace ravo::app {
namespace {

using state::SecretKind;
using test::FakeService;

class WorkerCommands : public ::testing::Test {
public:
    // The table gets the worker commands; the settings hold an API URL and machine id but no API
    // token, so commands run signed out unless a test stores one.
    void SetUp() override {
        register_worker_commands(table);
        app.configure([&](state::AppConfig& c) {
            c.api_url = service.api_url();
            c.machine_id = "desktop:1";
        });
    }
    // dispatch answers through a callback, which the promise turns into a blocking wait; after 30
    // seconds without an answer the run aborts instead of hanging.
    CommandReply call(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
        std::promise<CommandReply> answer;
        auto future = answer.get_future();
        table.dispatch(app.app(), name, std::move(args),
                       [&answer](CommandReply reply) { answer.set_value(std::move(reply)); });
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) std::abort();
        return future.get();
    }

    FakeService service;
    test::TestApp app;
    CommandTable table;
};

TEST_F(WorkerCommands, SignedOutAnswersTheirOwnLoginTexts) {
    struct Case {
        const char* command;
        nlohmann::json args;
        const char* want;
    };
    // Both the array form and the object form with an extra key of the register_server input reach
    // the same login check.
    const Case cases[] = {
        {"connect_worker", nlohmann::json::object(), "authentication error: login required to connect worker"},
        {"remove_server", nlohmann::json::object(), "authentication error: login required to remove server"},
        {"get_worker_history", nlohmann::json::object(),
         "authentication error: login required to load worker history"},
        // the input's array form is read like its object form
        {"register_server", {{"input", {"  PC  "}}}, "authentication error: login required to register server"},
        {"register_server", {{"input", {{"name", "PC"}, {"other", 1}}}},
         "authentication error: login required to register server"},
    };
    for (const auto& c : cases) {
        auto reply = call(c.command, c.args);
        ASSERT_FALSE(reply.has_value()) << c.command;
        EXPECT_EQ(reply.error(), c.want) << c.command;
    }
    // No case sends any request, so the login check comes before every HTTP call.
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(WorkerCommands, HistoryRepliesWithTheList) {
    app.set_secret(SecretKind::api_token, test::jwt_expiring_in(3600));
    // A 404 from the history route becomes an empty JSON list in the reply, not an error.
    service.route("GET", "/servers/me/history", FakeService::answer(404, nlohmann::json::object()));
    EXPECT_EQ(call("get_worker_history"), std::string("[]"));
}

}  // namespace
}  // namespace ravo::app
