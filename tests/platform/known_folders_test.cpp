#include "platform/known_folders.h"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "platform/scratch.h"

namespace ravo::platform {
namespace {

using test::EnvGuard;

TEST(KnownFolders, FollowTheXdgRules) {
    struct Case {
        std::string_view name;
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        std::optional<std::string> want_below;  // with "{}" for the home default
        bool use_home_default;
    };
    const Case cases[] = {
        {"variable names the folder", "/srv/u/xdg", "/home/u", "/srv/u/xdg", false},
        {"unset variable falls back to home", std::nullopt, "/home/u", std::nullopt, true},
        // The XDG rules ignore empty and relative values rather than using the working directory.
        {"empty variable is ignored", "", "/home/u", std::nullopt, true},
        {"relative variable is ignored", "rel/xdg", "/home/u", std::nullopt, true},
        {"variable works without a home", "/srv/u/xdg", std::nullopt, "/srv/u/xdg", false},
        // No usable home means no folder, not a folder below "" or the working directory.
        {"no home, no variable", std::nullopt, std::nullopt, std::nullopt, false},
        {"empty home", std::nullopt, "", std::nullopt, false},
        {"relative home", std::nullopt, "home/u", std::nullopt, false},
    };
    struct Folder {
        const char* variable;
        const char* below_home;
        std::optional<std::filesystem::path> (*resolve)();
    };
    const Folder folders[] = {
        {"XDG_CONFIG_HOME", ".config", roaming_app_data},
        {"XDG_DATA_HOME", ".local/share", local_app_data},
    };
    for (const Folder& folder : folders) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(folder.variable) + ": " + std::string(c.name));
            EnvGuard xdg(folder.variable, c.xdg);
            EnvGuard home("HOME", c.home);
            std::optional<std::filesystem::path> want;
            if (c.use_home_default) want = std::filesystem::path(*c.home) / folder.below_home;
            else if (c.want_below) want = std::filesystem::path(*c.want_below);
            EXPECT_EQ(folder.resolve(), want);
        }
    }
}

TEST(Environment, ReadsSetValuesOnly) {
    struct Case {
        std::string_view name;
        std::optional<std::string> value;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"unset is not there", std::nullopt, std::nullopt},
        {"windows-style value as it stands", "C:\\Users\\me\\AppData\\Roaming", "C:\\Users\\me\\AppData\\Roaming"},
        // Set but empty is a value, unlike unset.
        {"empty value", "", ""},
        {"non-ascii utf-8", "/home/j\xc3\xbcrgen", "/home/j\xc3\xbcrgen"},
        // A value that is not Unicode counts as not there, never as mangled text.
        {"invalid utf-8", "/home/\xff\xfe", std::nullopt},
        {"cut utf-8 sequence", "/home/j\xc3", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnvGuard guard("RAVO_TEST_APPDATA", c.value);
        EXPECT_EQ(env_var("RAVO_TEST_APPDATA"), c.want);
    }
}

}  // namespace
}  // namespace ravo::platform
