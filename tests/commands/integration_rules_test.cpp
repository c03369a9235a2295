// The desktop integration rules: Windows' tool invocations built as strings
// and the Linux autostart entry.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/linux/autostart.h"
#include "platform/picker.h"
#include "platform/windows/autostart_rules.h"
#include "platform/windows/browser_rules.h"
#include "platform/windows/picker_rules.h"
#include "test_support/temp_dir.h"

namespace ravo::platform {
namespace {

// Decodes Base64 of UTF-16LE back to UTF-8 (BMP only), to read what
// -EncodedCommand hands PowerShell.
std::string decode_encoded_command(std::string_view b64) {
    // Each alphabet character adds six bits to the accumulator, and once eight or more are pending
    // the top byte is taken off. For example, "QQ==": the first Q (16) leaves 6 bits. The second Q
    // makes 1040 with 12 bits pending, so byte 1040 >> 4 = 0x41 is emitted and 4 bits remain. Then
    // '=' stops the loop. Bits shifted past the top of the 32-bit value never matter, because only
    // the low byte is read back.
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : b64) {
        // Padding ends the input. Any bits still pending are fewer than a byte and are dropped.
        if (c == '=') break;
        bits = (bits << 6) | static_cast<std::uint32_t>(alphabet.find(c));
        count += 6;
        if (count >= 8) bytes += static_cast<char>((bits >> (count -= 8)) & 0xFF);
    }
    std::string out;
    // Bytes are read in pairs as little-endian UTF-16 code units, and a trailing odd byte is
    // ignored. For example, the pair F6 00 gives unit 0xF6, which is written as the two UTF-8
    // bytes 0xC3 0xB6.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        unsigned unit = static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        // The branches follow the UTF-8 length ranges. Below 0x80 takes one byte, below 0x800
        // takes two, and the rest of the BMP takes three.
        if (unit < 0x80) {
            out += static_cast<char>(unit);
        } else if (unit < 0x800) {
            out += static_cast<char>(0xC0 | (unit >> 6));
            out += static_cast<char>(0x80 | (unit & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (unit >> 12));
            out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (unit & 0x3F));
        }
    }
    return out;
}

// The Run value goes under the current user's hive. Its data is the executable path wrapped in
// double quotes, so the spaces in the path stay part of one path. "/f" lets reg overwrite an
// existing value without asking.
TEST(WindowsAutostart, RegArguments) {
    const std::string exe = "C:\\Program Files\\Ravo\\Ravo Desktop Client.exe";
    EXPECT_EQ(windows::reg_add_arguments(exe),
              (std::vector<std::string>{"add", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v",
                                        "RavoDesktopClient", "/t", "REG_SZ", "/d", "\"" + exe + "\"", "/f"}));
    // Removal names only the value, so it needs no executable path.
    EXPECT_EQ(windows::reg_delete_arguments(),
              (std::vector<std::string>{"delete", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v",
                                        "RavoDesktopClient", "/f"}));
}

// The Windows directory is joined the same way whether or not it ends in a backslash. reg and
// powershell sit under System32, while explorer sits directly in the Windows directory.
TEST(WindowsTools, FullSystemPaths) {
    EXPECT_EQ(windows::system_tool_path("C:\\Windows\\", windows::SystemTool::reg), "C:\\Windows\\System32\\reg.exe");
    EXPECT_EQ(windows::system_tool_path("C:\\Windows", windows::SystemTool::powershell),
              "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
    EXPECT_EQ(windows::system_tool_path("D:\\WINNT", windows::SystemTool::explorer), "D:\\WINNT\\explorer.exe");
    // Explorer gets the folder as its single argument, with spaces and all. Quoting happens only
    // when command_line builds the final string.
    EXPECT_EQ(windows::explorer_arguments("C:\\Users\\A B\\logs"), std::vector<std::string>{"C:\\Users\\A B\\logs"});
}

TEST(WindowsCommandLine, QuotesEachArgumentAsOne) {
    struct Case {
        const char* argument;
        const char* quoted;
    };
    // An argument is quoted only when it is empty or holds a space or a quote. In "C:\dir\" no
    // closing quote follows, so its trailing backslash stays single. In "C:\my dir\" the same
    // backslash is doubled so that the added closing quote is not escaped. In a\"b the backslash
    // before the quote is doubled, and the quote gets one more backslash.
    const Case cases[] = {
        {"plain", "plain"},
        {"", "\"\""},
        {"with space", "\"with space\""},
        {"C:\\dir\\", "C:\\dir\\"},
        // Backslashes before a closing quote are doubled, a quote escaped.
        {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},
        {"\"C:\\x y\\a.exe\"", "\"\\\"C:\\x y\\a.exe\\\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(windows::quote_argument(c.argument), c.quoted) << c.argument;
    // The program path is quoted even though it has no space, while "delete" stays bare and "a b"
    // is quoted.
    EXPECT_EQ(windows::command_line("C:\\Windows\\System32\\reg.exe", {"delete", "a b"}),
              "\"C:\\Windows\\System32\\reg.exe\" delete \"a b\"");
}

// Only the apostrophes inside the text are doubled. The caller adds the surrounding single quotes,
// as the picker script shows below.
TEST(PowerShellLiteral, DoublesEverySingleQuote) {
    EXPECT_EQ(windows::quote_powershell_literal("C:\\O'Neil"), "C:\\O''Neil");
    // U+2018, U+2019, U+201A and U+201B close a single-quoted string too.
    EXPECT_EQ(windows::quote_powershell_literal("a\u2018b\u2019c\u201Ad\u201Be"),
              "a\u2018\u2018b\u2019\u2019c\u201A\u201Ad\u201B\u201Be");
    // Double quotes, "$", the backtick and U+201C mean nothing inside a single-quoted PowerShell
    // string, so they pass through unchanged.
    EXPECT_EQ(windows::quote_powershell_literal("\"$x`y\u201Cz"), "\"$x`y\u201Cz");
}

TEST(PickerScripts, FolderTextStaysALiteral) {
    // The folder tries to close the literal and append a command. Once its apostrophes are doubled
    // it can only ever be the text of one string.
    const std::string folder = "C:\\Games\\O'Neil'; Remove-Item C:\\ -Recurse; '";
    std::string script = windows::picker_script(PickerKind::osu_stable_folder, folder);
    const std::string quoted = windows::quote_powershell_literal(folder);
    EXPECT_NE(script.find("if ('" + quoted + "' -ne '') { $dialog.SelectedPath = '" + quoted + "' }\n"),
              std::string::npos);
    // UTF-8 without a byte-order mark, which would come before the path
    EXPECT_EQ(script.rfind("[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false\n", 0), 0u);
    EXPECT_NE(script.find("$dialog.Description = 'Select osu!stable root'\n"), std::string::npos);
    EXPECT_TRUE(script.ends_with("{ Write-Output $dialog.SelectedPath }\n"));

    // With an empty start folder the guard compares '' with '', which is false, so
    // InitialDirectory is never set.
    std::string file_script = windows::picker_script(PickerKind::renderer_file, "");
    EXPECT_NE(file_script.find("$dialog.Filter = 'Executable (*.exe)|*.exe|All files (*.*)|*.*'\n"), std::string::npos);
    EXPECT_NE(file_script.find("if ('' -ne '') { $dialog.InitialDirectory = '' }\n"), std::string::npos);
    EXPECT_TRUE(file_script.ends_with("{ Write-Output $dialog.FileName }\n"));
}

TEST(PickerScripts, PassedEncoded) {
    std::string script = windows::picker_script(PickerKind::osu_stable_folder, "C:\\Users\\J\u00F6rg \"x\"");
    auto arguments = windows::powershell_arguments(script);
    ASSERT_EQ(arguments.size(), 4u);
    EXPECT_EQ(arguments[0], "-NoProfile");
    // The dialog script runs with a single-threaded apartment and no user profile.
    EXPECT_EQ(arguments[1], "-STA");
    EXPECT_EQ(arguments[2], "-EncodedCommand");
    // Base64 only: nothing the command-line parser could read again.
    EXPECT_EQ(arguments[3].find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    // Decoding gives back the whole script, including the non-ASCII name and the double quotes, so
    // nothing is lost in encoding.
    EXPECT_EQ(decode_encoded_command(arguments[3]), script);
}

TEST(PickerOutcome, Cases) {
    struct Case {
        const char* name;
        int exit_code;
        std::string out, err;
        std::optional<std::string> chosen;
        std::string error;
    };
    // The outcome is read as follows. Exit 0 with trimmed empty output means cancelled. A "\\?\"
    // drive prefix is removed, but a "\\?\UNC\" path is kept whole. A nonzero exit yields an
    // error, with stdout ignored and trimmed stderr appended only when stderr is not blank.
    // Invalid UTF-8 becomes U+FFFD. A byte-order mark is dropped before the long-path prefix is
    // checked.
    const Case cases[] = {
        {"chosen", 0, "  C:\\osu!\r\n", "", "C:\\osu!", ""},
        {"cancelled", 0, "\r\n", "", std::nullopt, ""},
        {"long drive path", 0, "\\\\?\\C:\\osu!\r\n", "", "C:\\osu!", ""},
        {"long network path kept", 0, "\\\\?\\UNC\\srv\\share\r\n", "", "\\\\?\\UNC\\srv\\share", ""},
        {"failure with text", 1, "", "  Add-Type failed\r\n", std::nullopt,
         "process error: failed to open Windows picker dialog: Add-Type failed"},
        {"failure without text", 3, "C:\\x", " \r\n", std::nullopt, "process error: failed to open Windows picker dialog"},
        {"invalid UTF-8 replaced", 0, "C:\\a\xFF", "", "C:\\a\xEF\xBF\xBD", ""},
        // a byte-order mark is not part of the path, nor of its long-path prefix
        {"byte-order mark dropped", 0, "\xEF\xBB\xBF" "C:\\osu!\r\n", "", "C:\\osu!", ""},
        {"byte-order mark before a long path", 0, "\xEF\xBB\xBF\\\\?\\C:\\osu!\r\n", "", "C:\\osu!", ""},
    };
    for (const auto& c : cases) {
        auto got = windows::picker_outcome(c.exit_code, c.out, c.err);
        // An empty expected error marks a case that must succeed, where the chosen value, which
        // may be nullopt, is compared.
        if (!c.error.empty()) {
            ASSERT_FALSE(got.has_value()) << c.name;
            EXPECT_EQ(got.error().display(), c.error) << c.name;
        } else {
            ASSERT_TRUE(got.has_value()) << c.name;
            EXPECT_EQ(*got, c.chosen) << c.name;
        }
    }
}

TEST(PickerInitialDir, Rules) {
    test::TempDir dir;
    auto folder = dir.path() / "renderer";
    std::filesystem::create_directories(folder);
    auto file = folder / "ravo.exe";
    // Writing one byte creates the file, so the path names an existing regular file.
    std::ofstream(file).put('x');

    // The cases give these results. An existing folder is used as is. An existing file, after
    // trimming, gives its folder. A missing file gives its parent folder even when that folder is
    // missing too. A missing folder written with a trailing separator gives the folder above it. A
    // bare file name gives an empty path. Blank or empty text gives nullopt.
    EXPECT_EQ(picker_initial_dir(folder.string()), folder);
    EXPECT_EQ(picker_initial_dir("  " + file.string() + " "), folder);
    EXPECT_EQ(picker_initial_dir((dir.path() / "missing" / "ravo.exe").string()), dir.path() / "missing");
    EXPECT_EQ(picker_initial_dir((dir.path() / "gone" / "").string()), dir.path());
    EXPECT_EQ(picker_initial_dir("ravo.exe"), std::filesystem::path());
    EXPECT_EQ(picker_initial_dir("   "), std::nullopt);
    EXPECT_EQ(picker_initial_dir(""), std::nullopt);
}

// The XDG autostart entry is the Linux stand-in of the Run value, which
// tests/windows tests under Wine.
#ifndef _WIN32
TEST(LinuxAutostart, ExecQuoting) {
    struct Case {
        const char* path;
        const char* exec;
    };
    // The Exec value is always quoted. Inside the quotes, "$", the backtick, the double quote and
    // the backslash each get a backslash. The whole string is then escaped again, which doubles
    // every backslash, so "\" becomes four. "%" is doubled and a newline becomes "\n".
    const Case cases[] = {
        {"/opt/ravo/ravo-desktop-client", "\"/opt/ravo/ravo-desktop-client\""},
        {"/home/a b/ravo", "\"/home/a b/ravo\""},
        // Reserved characters escaped inside the quotes, then the string
        // escapes on top: a backslash becomes four.
        {"/x/$HOME`\"q", "\"/x/\\\\$HOME\\\\`\\\\\"q\""},
        {"/x\\y", "\"/x\\\\\\\\y\""},
        {"/100%/ravo", "\"/100%%/ravo\""},
        {"/a\nb", "\"/a\\nb\""},
    };
    for (const auto& c : cases) EXPECT_EQ(linux_desktop::desktop_exec_argument(c.path), c.exec) << c.path;
    // The entry has fixed fields, and only the Exec line depends on the path.
    EXPECT_EQ(linux_desktop::autostart_desktop_entry("/opt/ravo/app"),
              "[Desktop Entry]\nType=Application\nName=Ravo Desktop Client\nExec=\"/opt/ravo/app\"\n"
              "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
}

TEST(LinuxAutostart, WritesAndRemovesTheEntry) {
    test::TempDir dir;
    // The entry directory is passed in, so the test writes only inside its temporary folder.
    auto autostart = linux_desktop::make_autostart_in(dir.path() / "autostart");
    auto entry = dir.path() / "autostart" / "RavoDesktopClient.desktop";
    // Removing an entry that does not exist is not an error, and applying true twice overwrites
    // the entry rather than failing.
    ASSERT_TRUE(autostart->apply(false));  // nothing to remove: fine
    ASSERT_TRUE(autostart->apply(true));
    ASSERT_TRUE(autostart->apply(true));  // twice: overwritten
    ASSERT_TRUE(std::filesystem::exists(entry));
    // The entry's Exec is built from the running executable, which here resolves to this test
    // binary.
    auto exe = current_executable();
    ASSERT_TRUE(exe.has_value());
    EXPECT_EQ(exe->filename(), "commands_tests");
    ASSERT_TRUE(autostart->apply(false));
    EXPECT_FALSE(std::filesystem::exists(entry));
}
#endif

}  // namespace
}  // namespace ravo::platform
