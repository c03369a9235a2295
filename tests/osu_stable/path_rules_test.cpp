#include "osu_stable/path_rules.h"

#include <gtest/gtest.h>

namespace ravo::osu_stable {
namespace {

using R = OverrideTextRefusal;

struct Case {
    std::string_view path;
    R want;
};

TEST(WindowsPathRules, OverrideTextTable) {
    const Case cases[] = {
        {"", R::empty},
        {R"(C:\osu!)", R::none},                    // ordinary drive path
        {"C:/Games/osu!", R::none},                 // "/" separators after the drive letter are fine
        {R"(c:\)", R::none},                        // a drive root
        {"C:osu!", R::not_absolute},                // relative to the drive's current folder
        {"C:", R::not_absolute},                    // drive letter alone
        {R"(\osu!)", R::not_absolute},              // root of the current drive
        {"/osu!", R::not_absolute},                 // same with a forward slash
        {"osu!", R::not_absolute},                  // plain relative
        {R"(.\osu!)", R::not_absolute},             // relative with "."
        {R"(C:\Games\..\osu!)", R::parent_segment}, // down and back up
        {"C:/Games/../osu!", R::parent_segment},    // ".." between forward slashes
        {R"(C:\Games\..)", R::parent_segment},      // trailing ".."
        {R"(C:\Games\.\osu!\)", R::none},           // "." and a trailing separator are harmless
        {R"(C:\Games\osu!..\x)", R::none},          // a name that merely ends in two dots
        {R"(C:\Games\...\x)", R::none},             // three dots is a name
        {R"(\\server\share\osu!)", R::network},     // UNC
        {"//server/share/osu!", R::network},        // UNC written with forward slashes
        {R"(\\?\UNC\server\share\osu!)", R::network},  // verbatim UNC
        {R"(\\.\UNC\server\share)", R::network},    // device-namespace UNC
        {R"(\\?\C:\osu!)", R::none},                // verbatim drive path is local
        {R"(\\?\C:\a/../b)", R::none},              // after \\?\ only "\" separates: "a/../b" is one name
        {R"(\\?\C:\a\..\b)", R::parent_segment},    // but a real ".." component is refused
        {R"(\\.\C:\osu!)", R::none},                // device namespace drive path
        {R"(\\server)", R::not_absolute},           // server without share is no prefix
        {R"(\\server\)", R::not_absolute},          // empty share
    };
    for (const Case& c : cases) {
        EXPECT_EQ(windows_path::check_override_text(c.path), c.want) << c.path;
    }
}

TEST(WindowsPathRules, NetworkFormLooksOnlyAtTheText) {
    EXPECT_FALSE(windows_path::is_network_form("Z:\\mapped\\share"));  // a mapped drive is accepted
    EXPECT_FALSE(windows_path::is_network_form("x"));                   // one character
    EXPECT_TRUE(windows_path::is_network_form("/\\server"));            // mixed separators
    EXPECT_TRUE(windows_path::is_network_form("//?/UNC/server/share"));
}

TEST(WindowsPathRules, StripVerbatimPrefix) {
    EXPECT_EQ(windows_path::strip_verbatim_prefix(R"(\\?\C:\osu!)"), R"(C:\osu!)");
    EXPECT_EQ(windows_path::strip_verbatim_prefix(R"(\\?\UNC\server\share)"), R"(\\?\UNC\server\share)");
    EXPECT_EQ(windows_path::strip_verbatim_prefix(R"(C:\osu!)"), R"(C:\osu!)");
    EXPECT_EQ(windows_path::strip_verbatim_prefix(R"(\\?\)"), "");
}

TEST(WindowsPathRules, Components) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(windows_path::components(R"(C:\a\.\b\\c\)"), (V{"a", "b", "c"}));
    EXPECT_EQ(windows_path::components(R"(\\server\share\a)"), (V{"a"}));
    EXPECT_EQ(windows_path::components(R"(\\?\C:\a/b\.)"), (V{"a/b", "."}));
}

TEST(PosixPathRules, OverrideTextTable) {
    const Case cases[] = {
        {"", R::empty},
        {"/home/u/osu!", R::none},
        {"/home/u/osu!/", R::none},            // trailing separator
        {"/home/./u/osu!", R::none},           // "." component
        {"home/u/osu!", R::not_absolute},      // relative
        {"./osu!", R::not_absolute},
        {"C:\\osu!", R::not_absolute},         // a Windows path is not absolute here
        {"/home/u/../u/osu!", R::parent_segment},
        {"/home/u/..", R::parent_segment},
        {"/home/u/osu!..", R::none},           // a name ending in two dots
        {"//server/share", R::network},        // the network form
        {"/home/u/..x/osu!", R::none},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(posix_path::check_override_text(c.path), c.want) << c.path;
    }
}

TEST(PathRules, RefusalMessages) {
    EXPECT_EQ(refusal_message(R::empty), "path cannot be empty");
    EXPECT_EQ(refusal_message(R::not_absolute), "path override must be an absolute local directory");
    EXPECT_EQ(refusal_message(R::parent_segment), "path override cannot contain parent-directory segments");
    EXPECT_EQ(refusal_message(R::network), "network paths are not allowed for osu!stable override");
}

}  // namespace
}  // namespace ravo::osu_stable
