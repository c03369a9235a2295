/*
 * Tests loading, saving and updating config.json. On first load the defaults are written with a
 * new machine id. A legacy config under APPDATA is imported when no config.json exists, and a
 * damaged file is refused with a located JSON error and left untouched. Loading sets the webhook
 * flag from the stored secret. Saving refuses any record that a later load would reject, and
 * update_config reads, changes and writes without losing updates across threads and without
 * writing when its closure fails. A second group checks how SaveSettingsInput reads its object and
 * array forms.
 */
#include "state/settings.h"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "state/secrets.h"
#include "test_support/env.h"
#include "test_support/file_contents.h"
#include "test_support/profile.h"

namespace ravo::state {
namespace {

// Creates parent folders and writes raw bytes, so a test can plant any content, including invalid
// UTF-8.
void put(const std::filesystem::path& p, std::string_view text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A compact config.json holding exactly the twelve required keys.
const std::string required_keys =
    R"("username":"u","apiUrl":"https://api.example/api/v1","frontendUrl":"https://example","resolution":"p1080",)"
    R"("discord":{"enabled":true,"webhookSet":false},"isServer":false,"serverName":"","serverGpu":"",)"
    R"("serverAutoReconnect":false,"rendererOverridePath":"","autostart":false,"importedLegacyConfig":false)";

class Settings : public ::testing::Test {
protected:
    // APPDATA is cleared before and after each test, so no legacy file from the real environment
    // or an earlier test gets imported.
    void SetUp() override { test::set_env("APPDATA", std::nullopt); }
    void TearDown() override { test::set_env("APPDATA", std::nullopt); }

    // Points APPDATA at a per-profile folder holding the legacy file, so the next load that finds
    // no config.json sees it.
    void legacy(std::string_view text) {
        auto file = profile.dir.path() / "appdata" / "ravo-client-nodejs" / "Config" / "config.json";
        put(file, text);
        test::set_env_path("APPDATA", profile.dir.path() / "appdata");
    }

    test::Profile profile;
};

TEST_F(Settings, FirstRunWritesDefaultsWithMachineId) {
    auto config = load_config(profile.paths);
    ASSERT_TRUE(config) << config.error().display();
    // The id is "desktop:" plus a lower-case version-4 UUID, giving 8 + 36 = 44 characters.
    EXPECT_TRUE(std::regex_match(config->machine_id,
                                 std::regex("desktop:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(config->machine_id.size(), 44u);
    EXPECT_FALSE(config->imported_legacy_config);
    EXPECT_TRUE(config->close_to_tray_on_exit);
    EXPECT_TRUE(config->connect_worker_on_launch);
    EXPECT_EQ(config->api_url, std::string(default_service_origin) + "/api/v1");

    std::string file = test::read_file(profile.paths.config_file);
    // Pretty-printed with a two-space indent and machineId first; the file ends at the closing
    // brace with no final line break.
    EXPECT_EQ(file.rfind("{\n  \"machineId\": \"desktop:", 0), 0u);
    EXPECT_EQ(file.back(), '}');
    EXPECT_NE(file.find("\n  \"filters\": [],\n"), std::string::npos);
    EXPECT_NE(file.find("\n  \"autoRenderer\": {\n    \"source\": \"osuStable\",\n"), std::string::npos);
    // The 22 keys in declaration order.
    const char* keys[] = {"machineId", "userId", "username", "userAvatarUrl", "apiUrl", "frontendUrl", "resolution",
                          "filters", "autoRenderer", "discord", "isServer", "registeredUserId", "serverClientId",
                          "serverStatus", "serverName", "serverGpu", "serverAutoReconnect", "connectWorkerOnLaunch",
                          "rendererOverridePath", "autostart", "closeToTrayOnExit", "importedLegacyConfig"};
    // Each key is searched from the previous key's position onward, so the loop proves declaration
    // order as well as presence.
    std::size_t at = 0;
    for (const char* key : keys) {
        auto found = file.find(std::string("\n  \"") + key + "\": ", at);
        ASSERT_NE(found, std::string::npos) << key;
        at = found;
    }
    // The machine id is kept from then on.
    auto again = load_config(profile.paths);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->machine_id, config->machine_id);
}

struct LegacyCase {
    const char* what;
    std::string text;
    std::function<void(const AppConfig&)> check;
};

TEST_F(Settings, LegacyImport) {
    // A default-built config supplies the values that a replaced or ill-typed legacy field falls
    // back to.
    const AppConfig defaults;
    const LegacyCase cases[] = {
        {"local api replaced, https kept, 1080p60 mapped",
         R"({"apiUrl":"http://127.0.0.1:3000/api","frontendUrl":"https://web.example","resolution":"1080p60","username":"old","ravoRendererPath":"C:\\r.exe","isServer":true})",
         [&](const AppConfig& c) {
             // The plain-http local address gives way to the default, while the https front-end
             // address is kept. The legacy "1080p60" maps to p1080.
             EXPECT_EQ(c.api_url, defaults.api_url);
             EXPECT_EQ(c.frontend_url, "https://web.example");
             EXPECT_EQ(c.resolution, ResolutionPreset::p1080);
             EXPECT_EQ(c.username, "old");
             EXPECT_EQ(c.renderer_override_path, "C:\\r.exe");
             EXPECT_TRUE(c.is_server);
             EXPECT_TRUE(c.imported_legacy_config);
         }},
        {"15 bytes of the prefix and the empty text stay", R"({"apiUrl":"http://localhos","frontendUrl":""})",
         [&](const AppConfig& c) {
             EXPECT_EQ(c.api_url, "http://localhos");
             EXPECT_EQ(c.frontend_url, "");
         }},
        {"capitals and https stay", R"({"apiUrl":"HTTP://localhost","frontendUrl":"https://localhost"})",
         [&](const AppConfig& c) {
             // The match is case-sensitive and scheme-specific: an upper-case HTTP address and an
             // https localhost both stay.
             EXPECT_EQ(c.api_url, "HTTP://localhost");
             EXPECT_EQ(c.frontend_url, "https://localhost");
         }},
        {"an array is JSON but no object: defaults, imported", "[]",
         [&](const AppConfig& c) {
             // Valid JSON that is not an object still counts as imported, with every field left at
             // its default.
             EXPECT_TRUE(c.imported_legacy_config);
             EXPECT_EQ(c.username, "");
         }},
        {"not JSON: not imported", "{", [&](const AppConfig& c) { EXPECT_FALSE(c.imported_legacy_config); }},
        {"wrong types keep defaults", R"({"discord":{"enabled":"yes"},"isServer":"true","resolution":5})",
         [&](const AppConfig& c) {
             // Each ill-typed field keeps its default; for resolution that is p720.
             EXPECT_FALSE(c.discord.enabled);
             EXPECT_FALSE(c.is_server);
             EXPECT_EQ(c.resolution, ResolutionPreset::p720);
         }},
        {"one bad filter empties the list",
         R"({"filters":[{"field":"combo","op":"gte","value":3},{"field":"combo","op":"gte","value":"x"}]})",
         [&](const AppConfig& c) { EXPECT_TRUE(c.filters.empty()); }},
        {"good filters come over", R"({"filters":[{"field":"passed","op":"eq","value":true}],"discord":{"enabled":true}})",
         [&](const AppConfig& c) {
             // The list holds its one valid entry; the earlier case shows that a single bad entry
             // drops the whole list. webhook_set stays false because no webhook secret is stored.
             ASSERT_EQ(c.filters.size(), 1u);
             EXPECT_EQ(std::get<bool>(c.filters[0].value), true);
             EXPECT_TRUE(c.discord.enabled);
             EXPECT_FALSE(c.discord.webhook_set);
         }},
    };
    // The config file is removed before each case, so every load is a first run that looks for the
    // legacy file.
    for (const auto& c : cases) {
        std::filesystem::remove(profile.paths.config_file);
        legacy(c.text);
        auto config = load_config(profile.paths);
        ASSERT_TRUE(config) << c.what;
        SCOPED_TRACE(c.what);
        c.check(*config);
        // In every case, imported or not, the loaded config gets a machine id.
        EXPECT_FALSE(config->machine_id.empty());
    }
}

struct DamagedCase {
    const char* what;
    std::string text;
    std::string error;
};

TEST_F(Settings, DamagedFileIsRefusedAndNeverOverwritten) {
    const std::string full = "{" + required_keys + "}";
    // Each error gives the 1-based line and column where parsing stopped. For the missing key this
    // is the closing brace, at the cut offset plus one for the opening brace plus one for counting
    // from 1. For the trailing text it is the column just past the full record.
    const DamagedCase cases[] = {
        {"empty file", "", "JSON error: EOF while parsing a value at line 1 column 0"},
        {"white space only", "  \n", "JSON error: EOF while parsing a value at line 2 column 0"},
        {"required key missing: at the closing brace",
         "{" + required_keys.substr(0, required_keys.rfind(",\"importedLegacyConfig\"")) + "}",
         "JSON error: missing field `importedLegacyConfig` at line 1 column " +
             std::to_string(required_keys.rfind(",\"importedLegacyConfig\"") + 2)},
        {"null for a text", R"({"username":null})", "JSON error: invalid type: null, expected a string at line 1 column 16"},
        {"repeated key", R"({"username":"a","username":"b"})", "JSON error: duplicate field `username` at line 1 column 26"},
        {"text after the record", full + "x", "JSON error: trailing characters at line 1 column " + std::to_string(full.size() + 1)},
        {"old resolution form", R"({"resolution":"1080p60"})",
         "JSON error: unknown variant `1080p60`, expected `p720` or `p1080` at line 1 column 23"},
        {"filter value of the wrong kind", R"({"filters":[{"field":"combo","op":"gte","value":"x"}]})",
         "JSON error: data did not match any variant of untagged enum FilterValue at line 1 column 52"},
        {"autoRenderer without source", R"({"autoRenderer":{}})", "JSON error: missing field `source` at line 1 column 18"},
        {"array form cut short", R"(["id"])",
         "JSON error: invalid length 2, expected struct AppConfig with 22 elements at line 1 column 6"},
        {"a number for the record", "5", "JSON error: invalid type: integer `5`, expected struct AppConfig at line 1 column 1"},
    };
    // After each refusal the file must still hold exactly the bytes written, so a load never
    // repairs or replaces a damaged file.
    for (const auto& c : cases) {
        put(profile.paths.config_file, c.text);
        auto config = load_config(profile.paths);
        ASSERT_FALSE(config) << c.what;
        EXPECT_EQ(config.error().display(), c.error) << c.what;
        EXPECT_EQ(test::read_file(profile.paths.config_file), c.text) << c.what;
    }
    // Bytes that are not UTF-8 fail before parsing, as an I/O error rather than a JSON error.
    put(profile.paths.config_file, "ok\xFF");
    auto bad = load_config(profile.paths);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "I/O error: stream did not contain valid UTF-8");
}

TEST_F(Settings, DefaultsUnknownKeysAndMachineId) {
    // The machineId is blank white space, theme is a key the record lacks, and the two launch and
    // tray flags are absent from the required keys.
    put(profile.paths.config_file, "{" + required_keys + R"(,"machineId":"   ","theme":{"x":[1,2]}})");
    auto config = load_config(profile.paths);
    ASSERT_TRUE(config) << config.error().display();
    EXPECT_TRUE(config->close_to_tray_on_exit);  // missing key reads as true
    EXPECT_TRUE(config->connect_worker_on_launch);
    EXPECT_EQ(config->resolution, ResolutionPreset::p1080);
    EXPECT_EQ(config->machine_id.rfind("desktop:", 0), 0u);
    // The blank id was replaced and written at once; the unknown key is gone.
    std::string file = test::read_file(profile.paths.config_file);
    EXPECT_NE(file.find(config->machine_id), std::string::npos);
    EXPECT_EQ(file.find("theme"), std::string::npos);

    // A non-blank id is kept exactly, and nothing is written.
    std::string kept = "{" + required_keys + R"(,"machineId":" a "})";
    put(profile.paths.config_file, kept);
    auto same = load_config(profile.paths);
    ASSERT_TRUE(same);
    // Only blank ids are replaced; spaces around a non-blank id are not trimmed.
    EXPECT_EQ(same->machine_id, " a ");
    EXPECT_EQ(test::read_file(profile.paths.config_file), kept);
}

TEST_F(Settings, WebhookFlagFollowsTheSecret) {
    // The first load creates the file with webhookSet false.
    ASSERT_TRUE(load_config(profile.paths));
    ASSERT_TRUE(store_secret(profile.paths, SecretKind::discord_webhook, "https://discord.example/hook"));
    auto config = load_config(profile.paths);
    ASSERT_TRUE(config);
    // The loaded flag comes from whether the webhook secret exists, not from the file.
    EXPECT_TRUE(config->discord.webhook_set);
    // The file keeps the old flag until someone saves.
    EXPECT_NE(test::read_file(profile.paths.config_file).find("\"webhookSet\": false"), std::string::npos);
}

TEST_F(Settings, FilterValuesAndKeyCountsRoundTrip) {
    AppConfig config;
    // A set id is kept by the load below, so the reloaded record prints to the same text as the
    // saved file.
    config.machine_id = "desktop:kept";
    config.filters = {Filter{FilterField::accuracy, FilterOp::gte, 95.0}, Filter{FilterField::passed, FilterOp::eq, true},
                      Filter{FilterField::score, FilterOp::lt, 0.5}};
    config.auto_renderer.key_counts = {7, 4, 7};
    ASSERT_TRUE(save_config(profile.paths, config));
    std::string file = test::read_file(profile.paths.config_file);
    // A whole-number double is written as 95.0 and reads back below as a double.
    EXPECT_NE(file.find("\"value\": 95.0"), std::string::npos);
    EXPECT_NE(file.find("\"value\": true"), std::string::npos);
    EXPECT_NE(file.find("\"value\": 0.5"), std::string::npos);
    auto back = load_config(profile.paths);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(back->auto_renderer.key_counts, (std::vector<std::uint8_t>{7, 4, 7}));
    EXPECT_EQ(std::get<double>(back->filters[0].value), 95.0);
    // Printing the reloaded record gives the file's text byte for byte, so a save and load round
    // trip is stable.
    EXPECT_EQ(json::to_pretty(*back), file);
}

TEST_F(Settings, ConcurrentUpdatesLoseNothing) {
    ASSERT_TRUE(load_config(profile.paths));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                // Each of 8 threads appends 10 distinct values through update_config. If two
                // updates read the same file and both wrote, one append would be lost and the
                // count would fall short of 80.
                auto r = update_config(profile.paths, [&](AppConfig& c) -> Result<void> {
                    c.auto_renderer.key_counts.push_back(static_cast<std::uint8_t>(t * 10 + i));
                    return {};
                });
                EXPECT_TRUE(r);
            }
        });
    }
    for (auto& t : threads) t.join();
    auto config = load_config(profile.paths);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->auto_renderer.key_counts.size(), 80u);
}

// A file over the read limit would make every later load fail, so the save
// is refused and the file is left as it was; at the limit it goes through.
TEST_F(Settings, NothingIsSavedThatALoadWouldRefuse) {
    ASSERT_TRUE(load_config(profile.paths));
    // The size of the saved file for the current record, from which the fill is computed.
    const std::size_t base = json::to_pretty(*load_config(profile.paths)).size();
    ASSERT_LT(base, max_config_file_bytes);
    const std::size_t fill = max_config_file_bytes - base;  // server_name that makes the file exactly the limit
    struct Case {
        const char* name;
        std::function<void(AppConfig&)> change;
        bool saved;
    };
    const Case cases[] = {
        {"serverName at the limit", [&](AppConfig& c) { c.server_name.assign(fill, 'a'); }, true},
        {"serverName one byte over", [&](AppConfig& c) { c.server_name.assign(fill + 1, 'a'); }, false},
        {"1.1 MB username", [](AppConfig& c) { c.username.assign(1'100'000, 'u'); }, false},
        {"text that is not UTF-8", [](AppConfig& c) { c.server_name = "\xff\xfe"; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from an empty serverName, so filling it with 'a' adds exactly its
        // length to base. For example, a base of 900 and a limit of 1000 would give a fill of 100.
        ASSERT_TRUE(update_config(profile.paths, [](AppConfig& cfg) -> Result<void> {
            cfg.server_name.clear();
            return {};
        }));
        const std::string before = test::read_file(profile.paths.config_file);
        auto r = update_config(profile.paths, [&](AppConfig& cfg) -> Result<void> {
            c.change(cfg);
            return {};
        });
        // Reloaded so that the refused cases can reapply the change to a copy and check the
        // lower-level functions directly.
        AppConfig changed = *load_config(profile.paths);
        if (c.saved) {
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_EQ(test::read_file(profile.paths.config_file).size(), max_config_file_bytes);
            EXPECT_EQ(changed.server_name.size(), fill);
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::config);
        // The error says plainly that nothing was saved.
        EXPECT_NE(r.error().message.find("nothing was saved"), std::string::npos) << r.error().display();
        EXPECT_EQ(test::read_file(profile.paths.config_file), before);
        c.change(changed);
        // check_config_fits and save_config refuse the same record update_config did, neither
        // touches the file, and the file still loads afterwards.
        EXPECT_FALSE(check_config_fits(changed));
        EXPECT_FALSE(save_config(profile.paths, changed));
        EXPECT_EQ(test::read_file(profile.paths.config_file), before);
        EXPECT_TRUE(load_config(profile.paths));
    }
}

TEST_F(Settings, RefusedUpdateSavesNothing) {
    ASSERT_TRUE(load_config(profile.paths));
    std::string before = test::read_file(profile.paths.config_file);
    // The closure changes the record and then fails; the change must not reach the disk.
    auto r = update_config(profile.paths, [](AppConfig& c) -> Result<void> {
        c.username = "changed";
        return fail(ErrorKind::invalid_input, "no");
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(test::read_file(profile.paths.config_file), before);
}

}  // namespace
}  // namespace ravo::state

namespace ravo::state {
namespace {

// A complete input in object form without discordWebhook; each case below changes one thing in a
// fresh copy.
const char* full_input = R"({"apiUrl":"https://a","frontendUrl":"https://f","resolution":"p1080",
  "autoRenderer":["osuStable"],"discordEnabled":true,"serverName":"pc","rendererOverridePath":"",
  "autostart":false,"connectWorkerOnLaunch":true,"closeToTrayOnExit":false})";

struct InputCase {
    const char* what;
    std::function<void(json::Value&)> change;
    std::string error;  // empty: reads
};

TEST(SaveSettingsInputRecord, ReadsFromParsedValues) {
    // Errors from a parsed value carry the bare message with no line or column, unlike errors from
    // reading the file.
    const InputCase cases[] = {
        {"webhook absent", [](json::Value&) {}, ""},
        {"webhook null", [](json::Value& v) { v["discordWebhook"] = nullptr; }, ""},
        {"extra key ignored", [](json::Value& v) { v["theme"] = "dark"; }, ""},
        {"missing serverName", [](json::Value& v) { v.erase("serverName"); }, "missing field `serverName`"},
        {"number for a boolean", [](json::Value& v) { v["autostart"] = 1; },
         "invalid type: integer `1`, expected a boolean"},
        {"string true for a boolean", [](json::Value& v) { v["autostart"] = "true"; },
         "invalid type: string \"true\", expected a boolean"},
        {"old resolution", [](json::Value& v) { v["resolution"] = "1080p60"; },
         "unknown variant `1080p60`, expected `p720` or `p1080`"},
        {"autoRenderer without source", [](json::Value& v) { v["autoRenderer"] = json::Value::object(); },
         "missing field `source`"},
        {"key count above u8", [](json::Value& v) { v["autoRenderer"] = {{"source", "osuStable"}, {"keyCounts", {256}}}; },
         "invalid value: integer `256`, expected u8"},
    };
    for (const auto& c : cases) {
        // Parsed anew for each case, so changes never pile up across cases.
        auto v = json::Value::parse(full_input);
        c.change(v);
        auto input = json::from_value<SaveSettingsInput>(v);
        if (c.error.empty()) {
            ASSERT_TRUE(input) << c.what << ": " << input.error().message;
            // Every accepted case keeps these two values from full_input: p1080 and
            // closeToTrayOnExit false.
            EXPECT_EQ(input->resolution, ResolutionPreset::p1080);
            EXPECT_FALSE(input->close_to_tray_on_exit);
        } else {
            ASSERT_FALSE(input) << c.what;
            EXPECT_EQ(input.error().message, c.error) << c.what;
        }
    }
    auto empty_hook = json::Value::parse(full_input);
    empty_hook["discordWebhook"] = "";
    // An empty webhook string is kept as an empty string, not read as absent.
    EXPECT_EQ(json::from_value<SaveSettingsInput>(empty_hook)->discord_webhook, "");
}

TEST(SaveSettingsInputRecord, ArrayFormNeedsExactlyEleven) {
    // Positional form: eleven values in field order, with null for the webhook.
    json::Value eleven = json::Value::parse(
        R"(["https://a","https://f","p720",["osuStable"],false,null,"pc","",false,true,true])");
    EXPECT_TRUE(json::from_value<SaveSettingsInput>(eleven));
    json::Value ten = eleven;
    ten.erase(ten.size() - 1);
    // One value short is a length error naming the expected 11, while one extra reports that fewer
    // elements were expected.
    EXPECT_EQ(json::from_value<SaveSettingsInput>(ten).error().message,
              "invalid length 10, expected struct SaveSettingsInput with 11 elements");
    json::Value twelve = eleven;
    twelve.push_back(true);
    EXPECT_EQ(json::from_value<SaveSettingsInput>(twelve).error().message,
              "invalid length 12, expected fewer elements in array");
    // A plain string is neither the object form nor the array form.
    EXPECT_EQ(json::from_value<SaveSettingsInput>(json::Value("x")).error().message,
              "invalid type: string \"x\", expected struct SaveSettingsInput");
}

}  // namespace
}  // namespace ravo::state
