/*
 * Tests the Bridge, which takes a JSON request text and a Caller and sends reply messages through
 * a callback. The Bridge checks each command against a GrantTable, hands application commands to a
 * command callback, and runs registered shell commands itself. It also keeps event listeners,
 * which event_messages turns into one message per listener. The Fixture wires a Bridge to the
 * default grants and to a scripted command layer. That layer records each call, answers one
 * command at once and holds another's ReplyFn for the test to fire later. Most checks compare
 * parsed JSON, so spacing is not part of what they test.
 */
#include "shell/bridge.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ravo::shell {
namespace {

using nlohmann::json;

// A caller from the main window with local content, which the default grants admit for the
// commands they list; tests build other Callers to see refusals.
const Caller main_window{"main", "main", Origin::local};

// Own commands: get_app_state answers at once, later_cmd keeps its reply
// for the test to answer, anything else is unknown, as the command table
// words it.
struct Fixture {
    // Declared before bridge on purpose: members are initialised in declaration order, and
    // bridge's initialiser reads grants.
    GrantTable grants = GrantTable::application_defaults();
    // Every name and argument pair that reaches the command layer. Tests use it to prove that
    // shell commands and malformed requests never get this far.
    std::vector<std::pair<std::string, json>> own_calls;
    // Filled only by later_cmd, whose reply the layer keeps unanswered until the test calls it.
    std::optional<ReplyFn> held;
    // The lambda captures this, so a copied or moved Fixture would still record into the
    // original's own_calls and held.
    Bridge bridge{grants, [this](std::string_view name, json args, ReplyFn reply) {
                      own_calls.emplace_back(std::string(name), args);
                      // The reply is JSON text, which the bridge embeds as the reply's value; the
                      // first test expects ok({"logs": []}) from it.
                      if (name == "get_app_state")
                          reply(std::string(R"({"logs":[]})"));
                      else if (name == "later_cmd")
                          held = std::move(reply);
                      else
                          reply(std::unexpected("Command " + std::string(name) + " not found"));
                  }};

    // The reply messages, parsed; empty while none was sent.
    std::vector<json> call(const json& request, const Caller& caller = main_window) {
        // Collects only the messages sent before handle_request returns.
        std::vector<json> out;
        // The request goes in as dumped text, the form in which a page sends it.
        bridge.handle_request(request.dump(), caller,
                              [&out](std::string message) { out.push_back(json::parse(message)); });
        return out;
    }
    json call_one(const std::string& cmd, json args = json::object(), const Caller& caller = main_window) {
        // Always uses id 7, the id that ok and error below expect.
        auto replies = call({{"id", 7}, {"cmd", cmd}, {"args", args}}, caller);
        // EXPECT rather than ASSERT, so a wrong reply count is reported with the command name and
        // the caller gets a null json to compare.
        EXPECT_EQ(replies.size(), 1u) << cmd;
        return replies.empty() ? json() : replies[0];
    }
};

// ok and error build the reply envelope expected for id 7: kind, id, ok, and then value or error.
json ok(json value) { return {{"kind", "reply"}, {"id", 7}, {"ok", true}, {"value", value}}; }
json error(const std::string& text) { return {{"kind", "reply"}, {"id", 7}, {"ok", false}, {"error", text}}; }

TEST(Bridge, OwnCommandsGoToTheCommandLayerWithTheirArguments) {
    Fixture f;
    // The bridge puts the layer's JSON text in value unchanged in meaning, so {"logs":[]} comes
    // back as an object with an empty array.
    EXPECT_EQ(f.call_one("get_app_state"), ok({{"logs", json::array()}}));
    // An unknown own command still goes to the layer; the "not found" text is the fixture's, not
    // the bridge's.
    EXPECT_EQ(f.call_one("set_autostart", {{"enabled", true}}), error("Command set_autostart not found"));
    ASSERT_EQ(f.own_calls.size(), 2u);
    // Index 1 is set_autostart, which shows the arguments are forwarded as sent.
    EXPECT_EQ(f.own_calls[1].second, json({{"enabled", true}}));
    // No "args" at all is an empty object.
    f.call({{"id", 7}, {"cmd", "get_app_state"}});
    // With "args" absent, the layer receives an empty object rather than null.
    EXPECT_EQ(f.own_calls.back().second, json::object());
}

TEST(Bridge, AsynchronousReplyIsSentOnceWhenTheCommandAnswers) {
    Fixture f;
    std::vector<std::string> sent;
    // Id 42, not 7, to show that the reply carries the request's own id even when it is sent late.
    f.bridge.handle_request(R"({"id":42,"cmd":"later_cmd","args":{}})", main_window,
                            [&](std::string message) { sent.push_back(std::move(message)); });
    // Nothing is sent while the command still holds its reply.
    EXPECT_TRUE(sent.empty());
    ASSERT_TRUE(f.held);
    (*f.held)(std::unexpected(std::string("HTTP error: boom \"quoted\"")));
    // Firing the held reply sends exactly one message. The quotes inside the error text must be
    // escaped for json::parse to accept it.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(json::parse(sent[0]),
              json({{"kind", "reply"}, {"id", 42}, {"ok", false}, {"error", "HTTP error: boom \"quoted\""}}));
}

TEST(Bridge, ShellCommandsAreCheckedAgainstTheGrantsFirst) {
    Fixture f;
    // Shell handlers are registered under the full "plugin:group|name" and return JSON text;
    // json("...").dump() gives a quoted string.
    f.bridge.add_shell_command("plugin:window|title", [](const json&) -> CommandReply { return json("Ravo").dump(); });
    f.bridge.add_shell_command("plugin:window|close", [](const json&) -> CommandReply { return std::string("null"); });

    // Granted and implemented, so the handler's value comes back.
    EXPECT_EQ(f.call_one("plugin:window|title"), ok("Ravo"));
    // Implemented, but not granted: refused before the handler runs.
    EXPECT_EQ(f.call_one("plugin:window|close"), error("Command plugin:window|close not allowed by ACL"));
    // Granted, but this shell has no handler: named by the part after "|".
    EXPECT_EQ(f.call_one("plugin:menu|new"), error("Command new not found"));
    // Remote content is granted nothing, not even the event pair.
    EXPECT_EQ(f.call_one("plugin:event|listen", {}, Caller{"main", "main", Origin::remote}),
              error("Command plugin:event|listen not allowed by ACL"));
    // Neither the granted nor the refused shell commands reached the command layer.
    EXPECT_TRUE(f.own_calls.empty());
}

TEST(Bridge, ListenDeliversToEachListenerUntilUnlisten) {
    Fixture f;
    json target = {{"kind", "Any"}};
    // Listen takes event, target and handler; the reply's value is the listener id that unlisten
    // later takes as eventId.
    json first = f.call_one("plugin:event|listen", {{"event", "app:state"}, {"target", target}, {"handler", 5}});
    json second = f.call_one("plugin:event|listen", {{"event", "app:state"}, {"target", target}, {"handler", 6}});
    json other = f.call_one("plugin:event|listen", {{"event", "log"}, {"target", target}, {"handler", 9}});
    ASSERT_TRUE(first["ok"].get<bool>());
    // Listener ids differ even for the same event and target.
    int id1 = first["value"].get<int>(), id2 = second["value"].get<int>();
    EXPECT_NE(id1, id2);
    EXPECT_TRUE(other["ok"].get<bool>());

    // One message per listener of "app:state", here in the order they were added (handler 5, then
    // 6). The payload text is embedded as JSON, and the "log" listener is left out.
    auto messages = f.bridge.event_messages("app:state", R"({"n":1})");
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(json::parse(messages[0]),
              json({{"kind", "event"}, {"handler", 5}, {"event", "app:state"}, {"id", id1}, {"payload", {{"n", 1}}}}));
    EXPECT_EQ(json::parse(messages[1])["handler"], 6);
    // An event nobody listens to gives no messages.
    EXPECT_TRUE(f.bridge.event_messages("job:progress", "{}").empty());

    // Unlisten matches both the event name and eventId, so only handler 5's listener goes.
    EXPECT_EQ(f.call_one("plugin:event|unlisten", {{"event", "app:state"}, {"eventId", id1}}), ok(nullptr));
    messages = f.bridge.event_messages("app:state", "null");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(json::parse(messages[0])["handler"], 6);
    // Unknown or mismatched ids are no error and remove nothing.
    EXPECT_EQ(f.call_one("plugin:event|unlisten", {{"event", "log"}, {"eventId", id2}}), ok(nullptr));
    EXPECT_EQ(f.call_one("plugin:event|unlisten", {{"event", "app:state"}, {"eventId", 999}}), ok(nullptr));
    // Two remain: handler 6 on app:state and handler 9 on log. This also shows the mismatched
    // unlisten above removed nothing.
    EXPECT_EQ(f.bridge.listener_count(), 2u);

    // A new page: the old page's handlers are gone.
    f.bridge.clear_listeners();
    // After clear_listeners, no event produces messages.
    EXPECT_TRUE(f.bridge.event_messages("app:state", "{}").empty());
}

TEST(Bridge, ListenArgumentErrors) {
    Fixture f;
    json any = {{"kind", "Any"}};
    struct Case {
        const char* name;
        json args;
        std::string want;
    };
    // Each case breaks one key. Each error reads "invalid args `key` for command `listen`:
    // reason", naming the first bad key.
    const Case cases[] = {
        {"event missing",
         {{"target", any}, {"handler", 1}},
         "invalid args `event` for command `listen`: command listen missing required key event"},
        {"event not a string",
         {{"event", 5}, {"target", any}, {"handler", 1}},
         "invalid args `event` for command `listen`: invalid type: integer `5`, expected a string"},
        {"event with a space",
         {{"event", "app state"}, {"target", any}, {"handler", 1}},
         "invalid args `event` for command `listen`: Event name must include only alphanumeric characters, `-`, "
         "`/`, `:` and `_`."},
        {"event empty",
         {{"event", ""}, {"target", any}, {"handler", 1}},
         "invalid args `event` for command `listen`: Event name must include only alphanumeric characters, `-`, "
         "`/`, `:` and `_`."},
        {"target missing",
         {{"event", "app:state"}, {"handler", 1}},
         "invalid args `target` for command `listen`: command listen missing required key target"},
        {"target kind unknown",
         {{"event", "app:state"}, {"target", {{"kind", "Everyone"}}}, {"handler", 1}},
         "invalid args `target` for command `listen`: unknown variant `Everyone`, expected one of `Any`, "
         "`AnyLabel`, `App`, `Window`, `Webview`, `WebviewWindow`"},
        {"handler negative",
         {{"event", "app:state"}, {"target", any}, {"handler", -1}},
         "invalid args `handler` for command `listen`: invalid value: integer `-1`, expected u32"},
        {"handler a string",
         {{"event", "app:state"}, {"target", any}, {"handler", "1"}},
         "invalid args `handler` for command `listen`: invalid type: string \"1\", expected u32"},
    };
    // Every case is refused before a listener is stored.
    for (const auto& c : cases) EXPECT_EQ(f.call_one("plugin:event|listen", c.args), error(c.want)) << c.name;
    EXPECT_EQ(f.call_one("plugin:event|unlisten", {{"event", "app:state"}}),
              error("invalid args `eventId` for command `unlisten`: command unlisten missing required key eventId"));
    // No failed call registered a listener.
    EXPECT_EQ(f.bridge.listener_count(), 0u);
}

// Requests that cannot be read as an object with an unsigned id and a string cmd.
TEST(Bridge, MalformedRequestsGetAnErrorReply) {
    Fixture f;
    const char* cases[] = {
        "not json",
        "[1,2]",
        R"({"cmd":"get_app_state"})",          // no id
        R"({"id":-1,"cmd":"get_app_state"})",  // id not unsigned
        R"({"id":3})",                         // no command
        R"({"id":3,"cmd":5})",                 // command not a string
    };
    for (const char* text : cases) {
        std::vector<std::string> sent;
        f.bridge.handle_request(text, main_window, [&](std::string m) { sent.push_back(std::move(m)); });
        // Exactly one reply even when no usable id could be read.
        ASSERT_EQ(sent.size(), 1u) << text;
        json reply = json::parse(sent[0]);
        EXPECT_FALSE(reply["ok"].get<bool>()) << text;
        // Every malformed form gets the same error text.
        EXPECT_EQ(reply["error"], "invalid bridge request") << text;
    }
    // None of them reached the command layer.
    EXPECT_TRUE(f.own_calls.empty());
}

TEST(Bridge, ReplyMessageForms) {
    // Compared as exact strings, so the key order kind, id, ok, value is part of what is checked.
    // The value text is spliced in as JSON.
    EXPECT_EQ(reply_message(1, std::string("[1,2]")), R"({"kind":"reply","id":1,"ok":true,"value":[1,2]})");
    // A body without a result answers null.
    EXPECT_EQ(reply_message(2, std::string()), R"({"kind":"reply","id":2,"ok":true,"value":null})");
    // With no id, "id" is written as null.
    EXPECT_EQ(reply_message(std::nullopt, std::unexpected(std::string("x"))),
              R"({"kind":"reply","id":null,"ok":false,"error":"x"})");
    // Error texts with invalid UTF-8 still make valid JSON.
    auto bad = reply_message(3, std::unexpected(std::string("path \xff")));
    // Only checks that the output is valid JSON; what replaces the bad byte is not checked.
    EXPECT_TRUE(json::accept(bad));
}

}  // namespace
}  // namespace ravo::shell
