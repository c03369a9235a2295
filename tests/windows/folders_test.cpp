// Environment, known folders, the user's temporary folder and private
// folders, through the system's own calls under Wine.
#include <windows.h>

#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "platform/known_folders.h"
#include "platform/private_dir.h"
#include "platform/temp_dir.h"
#include "scratch.h"

namespace ravo::platform {
namespace {

namespace fs = std::filesystem;
using test::EnvGuard;
using test::ScratchDir;

// Each case sets RAVO_TEST_VALUE through EnvGuard, a nullopt value being the unset case, and reads
// it back as UTF-8 through env_var.
TEST(WindowsEnvironment, ReadsTheWideBlock) {
    struct Case {
        std::string_view name;
        std::optional<std::wstring> value;
        std::optional<std::string> want;
    };
    // 40000 / 2 is 20,000 wide characters, expected back as 20,000 ASCII bytes.
    const std::wstring long_value(40000 / 2, L'x');
    const Case cases[] = {
        {"unset is not there", std::nullopt, std::nullopt},
        {"empty value is a value", L"", ""},
        {"plain", L"C:\\Users\\me\\AppData\\Roaming", "C:\\Users\\me\\AppData\\Roaming"},
        // Outside any ANSI code page, so only the wide call sees it whole.
        {"non-ascii", L"C:\\Users\\J\u00fcrgen\\\u65e5\u672c", "C:\\Users\\J\xc3\xbcrgen\\\xe6\x97\xa5\xe6\x9c\xac"},
        {"longer than the first buffer", long_value, std::string(long_value.size(), 'x')},
        // Not Unicode: not there, rather than mangled.
        {"unpaired surrogate", std::wstring(L"C:\\a") + wchar_t(0xD800), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnvGuard guard(L"RAVO_TEST_VALUE", c.value);
        // A nullopt want means env_var must say the variable is not there.
        EXPECT_EQ(env_var("RAVO_TEST_VALUE"), c.want);
    }
}

TEST(WindowsKnownFolders, AreTheApplicationDataFolders) {
    const std::optional<fs::path> roaming = roaming_app_data();
    const std::optional<fs::path> local = local_app_data();
    ASSERT_TRUE(roaming);
    ASSERT_TRUE(local);
    // Roaming and local data are two different folders.
    EXPECT_NE(*roaming, *local);
    // Each known folder is checked against the environment variable that names it for this user.
    for (const auto& [folder, variable] : {std::pair{*roaming, "APPDATA"}, std::pair{*local, "LOCALAPPDATA"}}) {
        SCOPED_TRACE(variable);
        EXPECT_TRUE(folder.is_absolute());
        EXPECT_TRUE(fs::is_directory(folder));
        // The folders the two variables name for this user.
        const auto named = env_var(variable);
        ASSERT_TRUE(named);
        // equivalent compares the folders themselves, so a difference only in how the variable
        // spells the path does not fail the test.
        EXPECT_TRUE(fs::equivalent(folder, fs::path(*named)));
    }
}

TEST(WindowsKnownFolders, DoNotFollowTheVariables) {
    const auto roaming = roaming_app_data();
    // Pointing APPDATA elsewhere must not change the result: the folder comes from the system, not
    // from the variable.
    EnvGuard appdata(L"APPDATA", L"C:\\elsewhere");
    EXPECT_EQ(roaming_app_data(), roaming);
}

TEST(WindowsTempDir, IsTheSystemsFolder) {
    wchar_t buffer[MAX_PATH + 1];
    // GetTempPathW returns the length without the terminating null, and 0 on failure.
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, buffer);
    ASSERT_GT(length, 0u);
    const auto dir = user_temp_dir();
    ASSERT_TRUE(dir) << dir.error().display();
    EXPECT_TRUE(fs::is_directory(*dir));
    // The folder itself, without the trailing separator the system adds.
    EXPECT_EQ(dir->native() + L"\\", std::wstring(buffer, length));
}

TEST(WindowsTempDir, CreatesAMissingFolder) {
    ScratchDir scratch;
    // TMP names a folder that does not exist yet and has a non-ASCII letter in it.
    EnvGuard tmp(L"TMP", (scratch / L"t\u00e9mp").native());
    const auto dir = user_temp_dir();
    ASSERT_TRUE(dir) << dir.error().display();
    // The folder comes back exactly as TMP named it, with no separator added at the end.
    EXPECT_EQ(*dir, scratch / L"t\u00e9mp");
    EXPECT_TRUE(fs::is_directory(*dir));
}

TEST(WindowsPrivateDir, CreatesMissingFoldersAndRefusesAFile) {
    ScratchDir scratch;
    const fs::path dir = scratch / "a" / "b" / "secrets";
    ASSERT_TRUE(create_private_dir(dir));
    EXPECT_TRUE(fs::is_directory(dir));
    ASSERT_TRUE(create_private_dir(dir));  // twice is fine

    std::ofstream(scratch / "file") << "not a folder";
    // Error 183 is ERROR_ALREADY_EXISTS: a file already has that name.
    const auto refused = create_private_dir(scratch / "file");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::io);
    EXPECT_TRUE(refused.error().message.ends_with("(os error 183)")) << refused.error().message;
    // A folder below a file cannot be made either, and the file is left untouched.
    EXPECT_FALSE(create_private_dir(scratch / "file" / "below"));
    EXPECT_TRUE(fs::is_regular_file(scratch / "file"));
}

}  // namespace
}  // namespace ravo::platform
