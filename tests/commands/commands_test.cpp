// The command table as the UI reaches it: names, argument errors, the
// settings command and the desktop integration commands.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <span>

#include "app/commands/commands.h"
#ifdef _WIN32
#include <winsock2.h>  // before windows.h, as Asio (through the harness) needs
#include <windows.h>
#endif

#include "fake_service.h"
#include "platform/autostart.h"
#include "state/secrets.h"
#include "support/file_access.h"
#include "support/files.h"
#include "test_app.h"
#include "test_support/damaged_secret.h"

namespace ravo::app {
namespace {

using state::SecretKind;
using test::TestApp;

// Drives the command table the way the UI does: the fixture registers every command into `table`,
// and `call` dispatches one by name with JSON arguments against a TestApp, blocking until the
// reply callback fires. Each test checks the CommandReply, which is a value string on success or
// an error text. It also checks side effects read back through the fixture: the stored settings
// text, secrets, sink events, the log file and the system autostart entry. Fake services, scripted
// pickers and test browsers answer in place of the network and dialogs. On Windows the autostart
// entry is the user's Run value, which the fixture clears on construction and on destruction, so
// tests start and end without one.
class Commands : public ::testing::Test {
protected:
    // Commands must be registered before any dispatch. Every test that checks autostart_entry()
    // expects to start with no entry, which is why the shared Run value is cleared up front on
    // Windows.
    Commands() {
        register_commands(table);
#ifdef _WIN32
        // The Run value is the Wine prefix's, not the test profile's.
        EXPECT_TRUE(platform::apply_autostart(false));
#endif
    }
#ifdef _WIN32
    // Clearing again on teardown keeps an entry enabled by SetAutostart or
    // SaveSettingsStoresTheForm from outliving the test.
    ~Commands() override { EXPECT_TRUE(platform::apply_autostart(false)); }
#endif

    // The reply arrives through a callback, and the promise turns it into a blocking call. The
    // lambda captures `answer` by reference, which holds only because this frame waits for the
    // reply before returning. Args default to an empty JSON object rather than null, so
    // parameterless commands see an object.
    CommandReply call(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
        std::promise<CommandReply> answer;
        auto future = answer.get_future();
        table.dispatch(app.app(), name, std::move(args), [&answer](CommandReply reply) { answer.set_value(std::move(reply)); });
        // A reply that never comes aborts the run after 30 seconds instead of hanging it;
        // returning early instead would leave the callback pointing at a dead promise.
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) std::abort();
        return future.get();
    }

    // The system's autostart entry: the XDG file on Linux, the Run value's
    // data on Windows; none when there is none.
    std::optional<std::string> autostart_entry() const {
#ifdef _WIN32
        // RegGetValueW takes the buffer size in bytes, hence sizeof rather than an element count
        // (4096 wide characters are 8192 bytes). RRF_RT_REG_SZ accepts only a plain string value,
        // so a missing value or one of another type reads as no entry.
        wchar_t data[4096];
        DWORD size = sizeof data;
        if (::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", L"RavoDesktopClient",
                           RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS)
            return std::nullopt;
        // The data goes through a path so it compares as the same text files::path_text gives for
        // the executable in SetAutostart.
        return files::path_text(std::filesystem::path(data));
#else
        // On Linux the whole text of the desktop file under the test root's xdg-config is the
        // entry; a file that cannot be read yields nullopt.
        auto text = files::read_text(app.root() / "xdg-config" / "autostart" / "RavoDesktopClient.desktop");
        return text ? std::optional<std::string>(*text) : std::nullopt;
#endif
    }

    // What the settings form sends when nothing is changed.
    nlohmann::json form() const {
        // discordWebhook is left out on purpose: an absent key keeps the stored webhook (see
        // SaveSettingsWebhookValues). Tests copy this form and alter single fields, so any refusal
        // traces back to that change.
        return {{"apiUrl", "https://ravo.example/api/v1"},
                {"frontendUrl", "https://ravo.example"},
                {"resolution", "p1080"},
                {"autoRenderer",
                 {{"source", "osuStable"},
                  {"osuStablePathOverride", ""},
                  {"keyCounts", {4, 7}},
                  {"longNoteRule", {{"enabled", false}, {"op", "gte"}, {"value", 0}}},
                  {"normalNoteRule", {{"enabled", false}, {"op", "gte"}, {"value", 0}}}}},
                {"discordEnabled", false},
                {"serverName", "My PC"},
                {"rendererOverridePath", ""},
                {"autostart", false},
                {"connectWorkerOnLaunch", true},
                {"closeToTrayOnExit", true}};
    }

    // One picker call: the stored path, what the dialog answers, the folder
    // it must open in and the command's reply.
    struct PickerCase {
        // Labels the case in failure messages.
        const char* name;
        // Written into the settings through the `store` callback before the call; empty means no
        // stored path.
        std::string stored;
        // The scripted dialog result: a chosen path, nullopt for a cancelled dialog, or a failure
        // the command must pass on.
        Result<std::optional<std::string>> answer;
        // The directory the dialog must be asked to open in, given what `stored` holds.
        std::string initial;
        // JSON text of the chosen path, "null" for a cancel, or an error text.
        CommandReply reply;
    };

    // Runs each case through `command`; the dialog is asked once, of `kind`,
    // and the settings are left as they were.
    template <class Store>
    void check_picker(std::string_view command, platform::PickerKind kind, std::span<const PickerCase> cases,
                      Store store) {
        // Each case stores its path first and snapshots the settings after that, so the final
        // check proves a picker command only reports a choice and never saves it.
        for (const auto& c : cases) {
            app.configure([&](state::AppConfig& config) { store(config, c.stored); });
            std::string config_before = app.config_text();
            auto picker = std::make_shared<test::ScriptedPicker>(c.answer);
            // The picker is installed globally for this one call and removed right after, so a
            // later case cannot reach an old script.
            platform::set_picker(picker);
            auto reply = call(command);
            platform::set_picker(nullptr);
            EXPECT_EQ(reply, c.reply) << c.name;
            // ASSERT on the count so calls[0] below is only read when exactly one dialog was
            // opened.
            ASSERT_EQ(picker->calls.size(), 1u) << c.name;
            EXPECT_EQ(picker->calls[0].kind, kind) << c.name;
            EXPECT_EQ(picker->calls[0].initial_dir, c.initial) << c.name;
            EXPECT_EQ(app.config_text(), config_before) << c.name;
        }
    }

    // Declared before `table`, so it is constructed first and destroyed after the table.
    TestApp app;
    CommandTable table;
};

TEST_F(Commands, NamesAndArgumentErrors) {
    struct Case {
        const char* name;
        const char* command;
        nlohmann::json args;
        std::string error;
    };
    // A missing key reports the key by name; a wrong type reports the JSON type seen and the type
    // wanted, e.g. integer `5` against the struct that wraps the input.
    const Case cases[] = {
        // Names match exactly, case included.
        {"capitalised name", "GET_APP_STATE", {}, "Command GET_APP_STATE not found"},
        // register_server's input is read before the command runs.
        {"register input missing", "register_server", nlohmann::json::object(),
         "invalid args `input` for command `register_server`: command register_server missing required key input"},
        {"register input a number", "register_server", {{"input", 5}},
         "invalid args `input` for command `register_server`: invalid type: integer `5`, expected struct "
         "RegisterServerInput"},
        {"enabled missing", "set_autostart", nlohmann::json::object(),
         "invalid args `enabled` for command `set_autostart`: command set_autostart missing required key enabled"},
        {"enabled a string", "set_autostart", {{"enabled", "yes"}},
         "invalid args `enabled` for command `set_autostart`: invalid type: string \"yes\", expected a boolean"},
        {"enabled null", "set_autostart", {{"enabled", nullptr}},
         "invalid args `enabled` for command `set_autostart`: invalid type: null, expected a boolean"},
        {"input missing", "save_settings", nlohmann::json::object(),
         "invalid args `input` for command `save_settings`: command save_settings missing required key input"},
        {"input a number", "save_settings", {{"input", 5}},
         "invalid args `input` for command `save_settings`: invalid type: integer `5`, expected struct "
         "SaveSettingsInput"},
    };
    // Commands that read the settings create them on first use; what is
    // checked is that no refused call changes them.
    ASSERT_TRUE(state::load_config(app.paths()));
    // The snapshot is taken after the settings exist, so the final comparison shows only changes
    // made by the refused calls.
    std::string config_before = app.config_text();
    for (const auto& c : cases) {
        auto reply = call(c.command, c.args);
        // ASSERT stops the loop before reply.error() is read on a reply that succeeded.
        ASSERT_FALSE(reply.has_value()) << c.name;
        EXPECT_EQ(reply.error(), c.error) << c.name;
    }
    EXPECT_EQ(app.config_text(), config_before);
    // A refused set_autostart must leave the system entry alone, not only the settings.
    EXPECT_FALSE(autostart_entry());
}

// The render commands of a signed-out profile without a renderer override
// (they read the settings, so they stay out of the table above).
TEST_F(Commands, RenderCommandsSignedOut) {
    struct Case {
        const char* command;
        std::string error;
    };
    const Case cases[] = {
        {"run_benchmark", "authentication error: login required to run benchmark"},
        {"ensure_renderer", "authentication error: login required to download renderer"},
        // This build pins no tosu digests, so nothing is downloaded.
        {"ensure_tosu", "binary error: approved tosu digests are not configured in this build"},
    };
    // Each command is called with no arguments, so the refusals come from the commands' own
    // checks, not from argument decoding.
    for (const auto& c : cases) {
        auto reply = call(c.command);
        ASSERT_FALSE(reply.has_value()) << c.command;
        EXPECT_EQ(reply.error(), c.error) << c.command;
    }
}

// Transfer addresses from the service may carry signed credentials in their
// query. A failed transfer's error reply names the address without it, and
// nothing the app emits or writes to its log carries the signature.
TEST_F(Commands, FailedTransfersReplyWithoutTheSignedQuery) {
    using nlohmann::json;
    test::FakeService service;
    const std::string api = service.api_url();
    // The checks below search for the signature alone, so any part of the query that survives into
    // a reply, event or log line is caught.
    const std::string signature = "X-Amz-Signature=5ec7e7";
    const std::string signed_query = "?X-Amz-Credential=AKID&" + signature;
    // Nothing listens on this port, so the upload fails on connection and the error text comes
    // from the OS rather than from an HTTP status.
    const std::string refused = "http://127.0.0.1:" + std::to_string(test::closed_port()) + "/upload";
    const std::filesystem::path renderer = app.root() / "renderer-override";
    // Set as the renderer override for the run_benchmark cases; its content is never run, because
    // each case fails in a transfer before the test render.
    std::ofstream(renderer) << "not run: the benchmark fails before its test render";
    // An unexpired token, valid for 3600 seconds, so these commands do not stop at the login
    // refusal seen in RenderCommandsSignedOut.
    app.set_secret(SecretKind::api_token, test::jwt_expiring_in(3600));
    service.route("GET", "/servers/slots", test::FakeService::answer(200, {{"data", {{"slots", 3}}}}));
    service.route("GET", "/speed", json::array({{{"status", 200}, {"text", std::string(4000, 's')}}}));
    service.route("POST", "/upload", json::array({{{"status", 200}, {"text", ""}}}));
    service.route("GET", "/files/replay", json::array({{{"status", 200}, {"text", "replay"}}}));
    // GET and POST to /denied both answer 403, so download and upload failures produce the same
    // error text and can be compared whole.
    const json forbidden = json::array({{{"status", 403}, {"text", "denied"}}});
    service.route("GET", "/denied", forbidden);
    service.route("POST", "/denied", forbidden);

    // The benchmark configuration with one address replaced.
    auto benchmark_config = [&](std::string_view field, const std::string& address) {
        // Thresholds are tiny (0.001 Mbps) and the render limit is large, so no case can fail on
        // speed; each case points exactly one address at a failure. Addresses appear relative
        // ("speed"), absolute, and rooted at the path ("/api/v1/denied"), and the expected texts
        // show that all three resolve under the API URL.
        json data = {{"minDownloadMbps", 0.001},
                     {"minUploadMbps", 0.001},
                     {"maxRenderMs", 60000},
                     {"uploadBytes", 500},
                     {"downloadSources", {{{"label", "Test"}, {"url", "speed"}, {"bytes", 1000}}}},
                     {"uploadUrl", "upload"},
                     {"replayUrl", "files/replay"},
                     {"mapsetUrl", "files/mapset"}};
        // "source" stands for the first download source's url, which sits inside an array; any
        // other name is a top-level field.
        if (field == "source") data["downloadSources"][0]["url"] = address;
        else data[std::string(field)] = address;
        // Routing the config again replaces it, so each case sees only its own changed address.
        service.route("GET", "/servers/benchmark/config", test::FakeService::answer(200, {{"data", data}}));
    };
    struct Case {
        const char* why;
        const char* command;
        std::function<void()> setup;
        std::string expected;
        bool whole;  // else the reply starts with `expected` (the OS words the rest)
    };
    // Every 403 case ends in the API URL plus /denied and a closing parenthesis, so the address
    // named in the error has lost its whole query, signature included.
    const std::string forbidden_text = "HTTP error: HTTP status client error (403 Forbidden) for url (" + api;
    const Case cases[] = {
        {"a refused speed-test source", "run_benchmark", [&] { benchmark_config("source", "denied" + signed_query); },
         forbidden_text + "/denied)", true},
        {"a refused upload", "run_benchmark", [&] { benchmark_config("uploadUrl", api + "/denied" + signed_query); },
         forbidden_text + "/denied)", true},
        {"an upload to a closed port", "run_benchmark", [&] { benchmark_config("uploadUrl", refused + signed_query); },
         "HTTP error: error sending request for url (" + refused + "): ", false},
        {"a refused mapset", "run_benchmark", [&] { benchmark_config("mapsetUrl", "/api/v1/denied" + signed_query); },
         forbidden_text + "/denied)", true},
        {"a refused renderer download", "ensure_renderer",
         [&] {
             // ensure_renderer reads this manifest and follows downloadUrl, and the 403 on that
             // download is the failure expected below.
             service.route("GET", "/client-binaries/renderer/windows/manifest",
                           test::FakeService::answer(200, {{"data",
                                                            {{"version", "1.2.3"},
                                                             {"sha256", std::string(64, '0')},
                                                             {"sizeBytes", 10},
                                                             {"downloadUrl", api + "/denied" + signed_query}}}}));
         },
         forbidden_text + "/denied)", true},
    };
    for (const auto& c : cases) {
        // Every case points the API URL at the fake service; only run_benchmark gets the override
        // path, and ensure_renderer runs with none.
        app.configure([&](state::AppConfig& config) {
            config.api_url = api;
            config.renderer_override_path = std::string(c.command) == "run_benchmark" ? files::path_text(renderer) : "";
        });
        c.setup();
        auto reply = call(c.command);
        ASSERT_FALSE(reply.has_value()) << c.why;
        if (c.whole) EXPECT_EQ(reply.error(), c.expected) << c.why;
        else EXPECT_EQ(reply.error().substr(0, c.expected.size()), c.expected) << c.why;
        EXPECT_EQ(reply.error().find(signature), std::string::npos) << c.why << ": " << reply.error();
    }
    // Three GETs reach /denied: the speed source, the mapset and the renderer download. The one
    // POST is the refused upload; the closed-port upload never reaches the service.
    EXPECT_EQ(service.requests_to("GET", "/denied").size(), 3u);
    EXPECT_EQ(service.requests_to("POST", "/denied").size(), 1u);
    // Every event emitted across all five cases is searched as well, since a failure can be
    // reported in more places than the reply.
    for (const auto& e : app.sink().events()) {
        EXPECT_EQ(e.payload.find(signature), std::string::npos) << e.name << ": " << e.payload;
    }
    auto log = files::read_text(app.paths().logs_dir / "latest.log");
    // ASSERT, because a missing log would leave the leak check with nothing to search.
    ASSERT_TRUE(log);
    EXPECT_EQ(log->find(signature), std::string::npos) << *log;
}

// Both refusals happen inside the nested input: the missing-key text names `serverName`, and the
// wrong-type text shows the value and the type wanted.
TEST_F(Commands, SettingsInputErrorsNameTheField) {
    auto input = form();
    input.erase("serverName");
    auto reply = call("save_settings", {{"input", input}});
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), "invalid args `input` for command `save_settings`: missing field `serverName`");
    // The form is rebuilt so the second call carries only the autostart change.
    input = form();
    input["autostart"] = 1;
    reply = call("save_settings", {{"input", input}});
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(),
              "invalid args `input` for command `save_settings`: invalid type: integer `1`, expected a boolean");
}

TEST_F(Commands, AppStateAndHistory) {
    auto state = call("get_app_state");
    ASSERT_TRUE(state.has_value()) << state.error();
    // The reply is JSON text; parse throws on malformed text, which fails the test.
    auto parsed = nlohmann::json::parse(*state);
    EXPECT_TRUE(parsed.contains("config"));
    EXPECT_TRUE(parsed.contains("runtime"));
    EXPECT_EQ(app.sink().count("app:state"), 0u);  // answered, not emitted
    // With no renders done, history is the empty JSON array.
    EXPECT_EQ(call("get_history"), std::string("[]"));

    // Damaged settings on disk must surface as an error reply. rfind at position 0 is a
    // starts-with check.
    ASSERT_TRUE(files::write_atomic(app.paths().config_file, "{ broken"));
    auto broken = call("get_app_state");
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().rfind("JSON error: ", 0), 0u) << broken.error();
}

TEST_F(Commands, SaveSettingsRefusalsChangeNothing) {
    const std::string discord_refused =
        "invalid input: Discord webhook must be an HTTPS discord.com/discordapp.com URL";
    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> change;
        std::string error;
    };
    // Limits traced against SaveSettingsStoresTheForm: key counts must lie within 1 to 18, so 0
    // and 19 fail. A long-note value of 5000001 fails, while 5000000 is saved there. A normal-note
    // value of 6000000 fails because its rule is enabled, while 9000000 with the rule off is saved
    // there. The webhook host must be exactly discord.com or discordapp.com, so a subdomain is
    // refused.
    const Case cases[] = {
        {"api URL unparsable", [](auto& f) { f["apiUrl"] = "ravo.example"; }, "invalid input: invalid URL: ravo.example"},
        {"api URL over http", [](auto& f) { f["apiUrl"] = "http://ravo.example/api"; },
         "invalid input: URL must use HTTPS unless it targets localhost"},
        {"front end over http", [](auto& f) { f["frontendUrl"] = "http://10.0.0.1"; },
         "invalid input: URL must use HTTPS unless it targets localhost"},
        {"key count 0", [](auto& f) { f["autoRenderer"]["keyCounts"] = {4, 0}; },
         "invalid input: Key count filters must stay between 1K and 18K"},
        {"key count 19", [](auto& f) { f["autoRenderer"]["keyCounts"] = {19}; },
         "invalid input: Key count filters must stay between 1K and 18K"},
        {"long notes above the limit",
         [](auto& f) { f["autoRenderer"]["longNoteRule"] = {{"enabled", true}, {"op", "gte"}, {"value", 5000001}}; },
         "invalid input: Long note count is above the supported safety limit"},
        {"normal notes above the limit",
         [](auto& f) { f["autoRenderer"]["normalNoteRule"] = {{"enabled", true}, {"op", "eq"}, {"value", 6000000}}; },
         "invalid input: Normal note count is above the supported safety limit"},
        {"relative override", [](auto& f) { f["autoRenderer"]["osuStablePathOverride"] = "games/osu"; },
         "invalid input: path override must be an absolute local directory"},
        {"webhook unparsable", [](auto& f) { f["discordWebhook"] = "discord.com/api/webhooks/1/x"; },
         "invalid input: invalid Discord webhook URL"},
        // Checked even while the Discord notices are off.
        {"webhook over http", [](auto& f) { f["discordWebhook"] = "http://discord.com/api/webhooks/1/x"; },
         discord_refused},
        {"webhook on a subdomain", [](auto& f) { f["discordWebhook"] = "https://ptb.discord.com/api/webhooks/1/x"; },
         discord_refused},
    };
    // A webhook is stored first, so each refusal can be shown to neither overwrite nor clear it.
    app.set_secret(SecretKind::discord_webhook, "https://discord.com/api/webhooks/0/old");
    std::string config_before = app.config_text();
    for (const auto& c : cases) {
        auto input = form();
        // Autostart is on in every refused form, so a refusal that still applied autostart would
        // show up in autostart_entry().
        input["autostart"] = true;
        c.change(input);
        auto reply = call("save_settings", {{"input", input}});
        ASSERT_FALSE(reply.has_value()) << c.name;
        EXPECT_EQ(reply.error(), c.error) << c.name;
        EXPECT_EQ(app.config_text(), config_before) << c.name;
        EXPECT_EQ(app.secret(SecretKind::discord_webhook), "https://discord.com/api/webhooks/0/old") << c.name;
        EXPECT_FALSE(autostart_entry()) << c.name;
    }
    // A refused save reports only through its reply, with no log event.
    EXPECT_EQ(app.sink().count("log"), 0u);
}

TEST_F(Commands, SaveSettingsStoresTheForm) {
    // Fields outside the form are set first, so the save can be shown to leave them as they were.
    app.configure([](state::AppConfig& c) {
        c.user_id = "u-1";
        c.is_server = true;
        c.server_gpu = "GPU";
        c.filters = {state::Filter{state::FilterField::combo, state::FilterOp::gte, 100.0}};
    });
    auto before = app.config();
    auto osu = app.root() / "osu!";
    std::filesystem::create_directories(osu);

    auto input = form();
    input["apiUrl"] = "http://LOCALHOST:3000/api//";
    input["frontendUrl"] = "https://ravo.example/";
    // {7, 4, 7} comes back sorted and without the duplicate: {4, 7}.
    input["autoRenderer"]["keyCounts"] = {7, 4, 7};
    // The spaces are trimmed and the existing directory is stored in canonical form.
    input["autoRenderer"]["osuStablePathOverride"] = "  " + osu.string() + "  ";
    input["autoRenderer"]["longNoteRule"] = {{"enabled", true}, {"op", "gte"}, {"value", 5000000}};
    // A disabled rule keeps its value even above the limit that refuses enabled rules.
    input["autoRenderer"]["normalNoteRule"] = {{"enabled", false}, {"op", "gte"}, {"value", 9000000}};
    input["discordEnabled"] = true;
    input["discordWebhook"] = "  https://discord.com/api/webhooks/1/abc  ";
    input["serverName"] = "  My PC  ";
    input["rendererOverridePath"] = " /opt/ravo/ravo ";
    input["autostart"] = true;
    input["closeToTrayOnExit"] = false;

    auto reply = call("save_settings", {{"input", input}});
    ASSERT_TRUE(reply.has_value()) << reply.error();
    // Success replies carry JSON text, and "null" means no value.
    EXPECT_EQ(*reply, "null");

    auto config = app.config();
    EXPECT_EQ(config.api_url, "http://localhost:3000/api");  // the checked form
    EXPECT_EQ(config.frontend_url, "https://ravo.example");
    EXPECT_EQ(config.resolution, state::ResolutionPreset::p1080);
    EXPECT_EQ(config.auto_renderer.key_counts, (std::vector<std::uint8_t>{4, 7}));
    EXPECT_EQ(config.auto_renderer.osu_stable_path_override, std::filesystem::canonical(osu).string());
    EXPECT_EQ(config.auto_renderer.long_note_rule.value, 5000000u);
    EXPECT_EQ(config.auto_renderer.normal_note_rule.value, 9000000u);
    EXPECT_TRUE(config.discord.enabled);
    EXPECT_TRUE(config.discord.webhook_set);
    EXPECT_EQ(config.server_name, "My PC");
    EXPECT_EQ(config.renderer_override_path, "/opt/ravo/ravo");
    EXPECT_TRUE(config.autostart);
    EXPECT_FALSE(config.close_to_tray_on_exit);
    // Fields the form does not own stay as they were.
    EXPECT_EQ(config.machine_id, before.machine_id);
    EXPECT_EQ(config.user_id, "u-1");
    EXPECT_TRUE(config.is_server);
    EXPECT_EQ(config.server_gpu, "GPU");
    EXPECT_EQ(config.filters.size(), 1u);

    // The trimmed webhook goes to the secret store; the settings record only webhook_set.
    EXPECT_EQ(app.secret(SecretKind::discord_webhook), "https://discord.com/api/webhooks/1/abc");
    ASSERT_TRUE(autostart_entry());
    // Exactly one log line, and the last emitted event is app:state, so nothing is emitted after
    // the state update.
    EXPECT_EQ(app.sink().logs(), std::vector<std::string>{"Settings saved"});
    EXPECT_EQ(app.sink().count("app:state"), 2u);
    EXPECT_EQ(app.sink().events().back().name, "app:state");
}

TEST_F(Commands, SaveSettingsStoresTheUrlThatWasChecked) {
    // The stored text is the form the check read, so the HTTP client goes to
    // the host that passed. Raw, "http:127.0.0.1:<port>/..." is no URL to
    // libcurl, and the spaces around it broke every request ("Bad scheme").
    test::FakeService service;
    service.route("GET", "/servers/slots", test::FakeService::answer(200, {{"slots", 3}}));
    const std::string port = std::to_string(service.port());
    auto input = form();
    // Surrounding whitespace, a newline and no "//" after the scheme; the stored value must still
    // equal the fake service's own API URL.
    input["apiUrl"] = "  http:127.0.0.1:" + port + "/api/v1/ \n";
    input["frontendUrl"] = "\thttps://Ravo.Example ";
    input["discordWebhook"] = " https://Discord.com/api/webhooks/1/abc ";
    ASSERT_EQ(call("save_settings", {{"input", input}}), std::string("null"));
    EXPECT_EQ(app.config().api_url, service.api_url());
    EXPECT_EQ(app.config().frontend_url, "https://ravo.example");
    EXPECT_EQ(app.secret(SecretKind::discord_webhook), "https://discord.com/api/webhooks/1/abc");
    // The stored URL works: the service sees exactly one slots request, and the reply is its slot
    // count.
    EXPECT_EQ(call("get_server_slots"), std::string("3"));
    EXPECT_EQ(service.requests_to("GET", "/servers/slots").size(), 1u);

    // Text the check and the client would read differently is refused.
    const std::string before = app.config_text();
    // Each URL has an extra host part before an @, hidden by a backslash or doubled. The refusal
    // names the text as given, and the settings stay as they were.
    const std::string hidden_hosts[] = {
        "http://localhost\\@127.0.0.1:" + port + "/api/v1",
        "http://x@localhost@127.0.0.1:" + port + "/api/v1",
    };
    for (const std::string& url : hidden_hosts) {
        auto hidden = form();
        hidden["apiUrl"] = url;
        EXPECT_EQ(call("save_settings", {{"input", hidden}}),
                  CommandReply(std::unexpected("invalid input: invalid URL: " + url)));
    }
    EXPECT_EQ(app.config_text(), before);
}

TEST_F(Commands, ADamagedWebhookSecretLocksNobodyOut) {
    // One flipped byte: the webhook no longer decrypts.
    app.configure([](state::AppConfig&) {});
    app.set_secret(SecretKind::discord_webhook, "https://discord.com/api/webhooks/0/old");
    // The webhook's encrypted file in the secrets directory; its text is read, one hex digit is
    // changed, and it is written back.
    const auto file = app.paths().secrets_dir / "discord_webhook.dpapi";
    std::string damaged = *files::read_text(file);
    test::flip_one_hex_digit(damaged);
    ASSERT_TRUE(files::write_atomic(file, damaged));

    auto state = call("get_app_state");
    ASSERT_TRUE(state.has_value()) << state.error();
    // The unreadable webhook reads as not set instead of failing get_app_state, and one log line
    // explains why.
    EXPECT_FALSE(nlohmann::json::parse(*state)["config"]["discord"]["webhookSet"].get<bool>());
    EXPECT_EQ(app.sink().logs(),
              std::vector<std::string>{"Stored Discord webhook could not be read (configuration error: DPAPI "
                                       "CryptUnprotectData failed); it is ignored until a webhook is saved again"});
    // Saving other settings and signing out still work, and keep the file.
    ASSERT_EQ(call("save_settings", {{"input", form()}}), std::string("null"));
    ASSERT_EQ(call("logout"), std::string("null"));
    EXPECT_EQ(*files::read_text(file), damaged);
    // Only the command that needs the webhook reports the decryption error.
    EXPECT_EQ(call("test_discord_webhook"),
              CommandReply(std::unexpected(std::string("configuration error: DPAPI CryptUnprotectData failed"))));

    // Saving a webhook replaces it.
    auto input = form();
    // A new webhook is encrypted afresh over the damaged file, and webhook_set turns true again.
    input["discordWebhook"] = "https://discord.com/api/webhooks/1/new";
    ASSERT_EQ(call("save_settings", {{"input", input}}), std::string("null"));
    EXPECT_EQ(app.secret(SecretKind::discord_webhook), "https://discord.com/api/webhooks/1/new");
    EXPECT_TRUE(app.config().discord.webhook_set);
}

TEST_F(Commands, SaveSettingsWebhookValues) {
    struct Case {
        const char* name;
        std::optional<nlohmann::json> webhook;  // none: key absent
        bool stored_after;
    };
    // Only a blank string removes the webhook; an absent key and an explicit null both keep it.
    const Case cases[] = {
        {"absent keeps it", std::nullopt, true},
        {"null keeps it", nlohmann::json(nullptr), true},
        {"blank removes it", nlohmann::json("   "), false},
    };
    for (const auto& c : cases) {
        // The webhook is stored again on each pass, because the blank case removes it.
        app.set_secret(SecretKind::discord_webhook, "https://discord.com/api/webhooks/0/old");
        auto input = form();
        // Notices are on in every case, so keeping or removing depends only on the webhook key.
        input["discordEnabled"] = true;
        if (c.webhook) input["discordWebhook"] = *c.webhook;
        auto reply = call("save_settings", {{"input", input}});
        ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error();
        EXPECT_EQ(app.secret(SecretKind::discord_webhook).has_value(), c.stored_after) << c.name;
        EXPECT_EQ(app.config().discord.webhook_set, c.stored_after) << c.name;
    }
}

TEST_F(Commands, SetAutostart) {
    ASSERT_EQ(call("set_autostart", {{"enabled", true}}), std::string("null"));
    EXPECT_TRUE(app.config().autostart);
    auto entry = autostart_entry();
    ASSERT_TRUE(entry.has_value());
    const std::string executable = files::path_text(platform::current_executable().value());
#ifdef _WIN32
    // On Windows the Run data is the quoted executable path; on Linux the desktop file holds an
    // Exec line with the same quoted path.
    EXPECT_EQ(*entry, "\"" + executable + "\"");
#else
    EXPECT_NE(entry->find("Exec=\"" + executable + "\"\n"), std::string::npos);
#endif
    // Enabling again still succeeds. app:state is counted as 2 after the two enables and 4 after
    // the two disables.
    ASSERT_EQ(call("set_autostart", {{"enabled", true}}), std::string("null"));
    EXPECT_EQ(app.sink().count("app:state"), 2u);

    ASSERT_EQ(call("set_autostart", {{"enabled", false}}), std::string("null"));
    // Disabling removes the entry, and the settings' autostart flag follows it.
    EXPECT_FALSE(autostart_entry());
    EXPECT_FALSE(app.config().autostart);
    ASSERT_EQ(call("set_autostart", {{"enabled", false}}), std::string("null"));
    EXPECT_EQ(app.sink().count("app:state"), 4u);
}

TEST_F(Commands, RendererPicker) {
    auto folder = app.root() / "renderer dir";
    std::filesystem::create_directories(folder);
    // A file named ravo inside a folder whose name has a space.
    std::ofstream(folder / "ravo").put('x');
    // A stored file opens the dialog in its folder, a stored folder opens in itself, and nothing
    // stored gives an empty initial directory. A choice comes back as JSON text, a cancel as null,
    // and a dialog failure as a process error.
    const PickerCase cases[] = {
        {"file's folder", (folder / "ravo").string(), std::optional<std::string>("/opt/x/ravo"), folder.string(),
         std::string("\"/opt/x/ravo\"")},
        {"folder itself", folder.string(), std::optional<std::string>(), folder.string(), std::string("null")},
        {"nothing stored", "", std::optional<std::string>(), "", std::string("null")},
        {"dialog fails", "", fail(ErrorKind::process, "failed to open Windows picker dialog"), "",
         std::unexpected(std::string("process error: failed to open Windows picker dialog"))},
    };
    check_picker("select_renderer_path", platform::PickerKind::renderer_file, cases,
                 [](state::AppConfig& config, const std::string& path) { config.renderer_override_path = path; });
}

TEST_F(Commands, OsuStablePicker) {
    auto osu = app.root() / "osu!";
    std::filesystem::create_directories(osu);
    // The chosen path ending in "/./" comes back canonical and JSON-encoded. A relative choice is
    // refused with the same text save_settings uses, and the settings stay unchanged in every
    // case.
    const PickerCase cases[] = {
        {"chosen folder comes back canonical", "", std::optional<std::string>(osu.string() + "/./"), "",
         nlohmann::json(std::filesystem::canonical(osu).string()).dump()},
        {"stored override opens there", osu.string(), std::optional<std::string>(), osu.string(), std::string("null")},
        {"chosen folder refused", "", std::optional<std::string>("relative/osu"), "",
         std::unexpected(std::string("invalid input: path override must be an absolute local directory"))},
    };
    check_picker("select_osu_stable_path", platform::PickerKind::osu_stable_folder, cases,
                 [](state::AppConfig& config, const std::string& path) {
                     config.auto_renderer.osu_stable_path_override = path;
                 });
}

TEST_F(Commands, OpenLogsDir) {
    auto browser = std::make_shared<test::TestBrowser>();
    {
        // The test browser is installed only for this block.
        test::BrowserScope scope(browser);
        EXPECT_EQ(call("open_logs_dir"), std::string("null"));
        // After fail_with, the next open fails, and the OS text is wrapped in the process error.
        browser->fail_with("No such file or directory (os error 2)");
        auto reply = call("open_logs_dir");
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error(), "process error: failed to open logs directory: I/O error: No such file or directory (os error 2)");
    }
    // Exactly one folder is recorded across both calls, the logs directory, so the failed open
    // left no entry.
    EXPECT_EQ(browser->folders(), std::vector<std::filesystem::path>{app.paths().logs_dir});
}

TEST_F(Commands, AsynchronousCommandsReply) {
    test::FakeService service;
    // The API URL is set but no token is stored. Slots are answered, worker stats are refused for
    // lack of a login, and disconnect_worker and logout still reply null.
    app.configure([&](state::AppConfig& c) { c.api_url = service.api_url(); });
    service.route("GET", "/servers/slots", test::FakeService::answer(200, {{"slots", 3}}));
    EXPECT_EQ(call("get_server_slots"), std::string("3"));
    EXPECT_EQ(call("get_worker_stats"),
              CommandReply(std::unexpected(std::string("authentication error: login required to load worker stats"))));
    EXPECT_EQ(call("disconnect_worker"), std::string("null"));
    EXPECT_EQ(call("logout"), std::string("null"));
}

}  // namespace
}  // namespace ravo::app
