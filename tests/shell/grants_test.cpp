/*
 * Tests GrantTable::application_defaults and check_command. The default table holds 104 command
 * names of the form "plugin:group|name" across ten groups. Each name has one grant limited to the
 * main window, with no webviews and local origin only. check_command returns nullopt to allow and
 * the refusal text to deny. Names not starting with the exact prefix "plugin:" pass without a
 * table lookup.
 */
#include "shell/grants.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace ravo::shell {
namespace {

const Caller main_window{"main", "main", Origin::local};

TEST(GrantTable, HoldsTheDefaultSetsOnceEachForMainOnly) {
    GrantTable table = GrantTable::application_defaults();
    EXPECT_EQ(table.size(), 104u);
    std::map<std::string, int> per_group;
    // entries() yields each command name with its list of grants.
    for (const auto& [name, grants] : table.entries()) {
        ASSERT_TRUE(name.starts_with("plugin:")) << name;
        ASSERT_NE(name.find('|'), std::string::npos) << name;
        // 7 is the length of "plugin:", so "plugin:window|title" counts toward "window".
        per_group[name.substr(7, name.find('|') - 7)]++;
        ASSERT_EQ(grants.size(), 1u) << name;
        EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"}) << name;
        EXPECT_TRUE(grants[0].webviews.empty()) << name;
        EXPECT_EQ(grants[0].origin, Origin::local) << name;
    }
    // The group counts add up to 104, the table size checked above.
    const std::map<std::string, int> want{{"app", 7},  {"event", 4},      {"image", 5},   {"menu", 22},
                                          {"path", 8}, {"resources", 1},  {"tray", 11},   {"webview", 4},
                                          {"window", 26}, {"notification", 16}};
    EXPECT_EQ(per_group, want);
}

TEST(GrantTable, Check) {
    GrantTable table = GrantTable::application_defaults();
    struct Case {
        const char* name;
        Caller caller;
        std::optional<std::string> refusal;
    };
    const Caller other_window{"settings", "settings", Origin::local};
    const Caller remote_page{"main", "main", Origin::remote};
    // Each case gives the command, the caller and the expected refusal; nullopt means allowed.
    const Case cases[] = {
        // The pair the UI uses.
        {"plugin:event|listen", main_window, std::nullopt},
        {"plugin:event|unlisten", main_window, std::nullopt},
        // The window's state may be read ...
        {"plugin:window|title", main_window, std::nullopt},
        {"plugin:window|is_maximized", main_window, std::nullopt},
        // ... but nothing that changes, closes or creates a window.
        {"plugin:window|set_title", main_window, "Command plugin:window|set_title not allowed by ACL"},
        {"plugin:window|close", main_window, "Command plugin:window|close not allowed by ACL"},
        {"plugin:window|hide", main_window, "Command plugin:window|hide not allowed by ACL"},
        {"plugin:webview|create_webview_window", main_window,
         "Command plugin:webview|create_webview_window not allowed by ACL"},
        {"plugin:app|app_hide", main_window, "Command plugin:app|app_hide not allowed by ACL"},
        // Unknown groups and names are not granted; case matters.
        {"plugin:fs|read_file", main_window, "Command plugin:fs|read_file not allowed by ACL"},
        {"plugin:EVENT|listen", main_window, "Command plugin:EVENT|listen not allowed by ACL"},
        {"plugin:", main_window, "Command plugin: not allowed by ACL"},
        // A granted command from the wrong window or from remote content.
        {"plugin:event|listen", other_window, "Command plugin:event|listen not allowed by ACL"},
        {"plugin:event|listen", remote_page, "Command plugin:event|listen not allowed by ACL"},
        // The application's own commands pass without a lookup.
        {"get_app_state", main_window, std::nullopt},
        {"GET_APP_STATE", main_window, std::nullopt},
        {"Plugin:event|listen", main_window, std::nullopt},  // not the prefix: an own-command name
    };
    // The refusal text, "Command <name> not allowed by ACL", is the same text the bridge sends
    // back.
    for (const auto& c : cases) EXPECT_EQ(check_command(table, c.name, c.caller), c.refusal) << c.name;
}

}  // namespace
}  // namespace ravo::shell
