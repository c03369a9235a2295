/*
 * Builds the PowerShell script behind the Windows file and folder pickers and reads its result
 * back. picker_script quotes the initial folder into a Windows Forms dialog script.
 * encode_powershell_command turns that script into UTF-16LE and then Base64, and
 * powershell_arguments puts it into the argument list for -EncodedCommand. After the process
 * exits, picker_outcome maps its exit code, standard output and standard error to a path, to no
 * path, or to an error.
 */
#include "platform/windows/picker_rules.h"

#include <cstdint>

#include "support/text.h"

namespace ravo::platform::windows {
namespace {

// The code points of valid UTF-8 text.
std::vector<char32_t> code_points(std::string_view utf8) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < utf8.size();) {
        auto lead = static_cast<unsigned char>(utf8[i]);
        // The lead byte fixes the length: below 0x80 one byte, below 0xE0 two, below 0xF0 three,
        // else four. Its marker bits are masked off, and each continuation byte adds six bits.
        // Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
        std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t cp = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
        for (std::size_t k = 1; k < length && i + k < utf8.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        out.push_back(cp);
        i += length;
    }
    return out;
}

std::string base64(const std::string& bytes) {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Each full group of three bytes becomes four six-bit indexes into the alphabet. Example: 0x4D
    // 0x61 0x6E gives 19, 22, 5 and 46, that is "TWFu".
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                          (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    std::size_t rest = bytes.size() - i;
    // The missing bytes count as zero. One leftover byte yields two characters and "==", and two
    // leftover bytes yield three characters and "=".
    if (rest > 0) {
        std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

bool is_single_quote(char32_t c) { return c == 0x27 || (c >= 0x2018 && c <= 0x201B); }

}  // namespace

std::string quote_powershell_literal(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        auto lead = static_cast<unsigned char>(text[i]);
        // The text is walked one UTF-8 sequence at a time, with the length taken from the lead
        // byte and clipped at the end so that a cut-short tail is copied as it is.
        std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        if (i + length > text.size()) length = text.size() - i;
        std::string_view piece = text.substr(i, length);
        auto cps = code_points(piece);
        out += piece;
        // A sequence that decodes to a single quote character is written a second time, which
        // PowerShell reads back as one literal quote: it's becomes it''s.
        if (cps.size() == 1 && is_single_quote(cps[0])) out += piece;
        i += length;
    }
    return out;
}

std::string picker_script(PickerKind kind, std::string_view initial_dir) {
    // The text is quoted once and used twice, in the test for empty and in the assignment, both
    // between single quotes.
    const std::string d = quote_powershell_literal(initial_dir);
    // UTF8Encoding($false): [System.Text.Encoding]::UTF8 would put a
    // byte-order mark before the path.
    std::string script = "[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false\n"
                         "Add-Type -AssemblyName System.Windows.Forms\n";
    // The folder kind opens a folder browser seeded through SelectedPath. Any other kind opens an
    // open-file dialog for executables seeded through InitialDirectory. Either script writes only
    // when the dialog returns OK, so a cancel leaves the output empty.
    if (kind == PickerKind::osu_stable_folder) {
        script += "$dialog = New-Object System.Windows.Forms.FolderBrowserDialog\n"
                  "$dialog.Description = 'Select osu!stable root'\n"
                  "$dialog.ShowNewFolderButton = $false\n"
                  "if ('" + d + "' -ne '') { $dialog.SelectedPath = '" + d + "' }\n"
                  "if ($dialog.ShowDialog() -eq [System.Windows.Forms.DialogResult]::OK) { Write-Output $dialog.SelectedPath }\n";
    } else {
        script += "$dialog = New-Object System.Windows.Forms.OpenFileDialog\n"
                  "$dialog.Filter = 'Executable (*.exe)|*.exe|All files (*.*)|*.*'\n"
                  "$dialog.CheckFileExists = $true\n"
                  "$dialog.Multiselect = $false\n"
                  "if ('" + d + "' -ne '') { $dialog.InitialDirectory = '" + d + "' }\n"
                  "if ($dialog.ShowDialog() -eq [System.Windows.Forms.DialogResult]::OK) { Write-Output $dialog.FileName }\n";
    }
    return script;
}

std::string encode_powershell_command(std::string_view script) {
    std::string utf16;
    // Appends one UTF-16 code unit with its low byte first, as little-endian requires.
    auto put = [&](std::uint16_t unit) {
        utf16 += static_cast<char>(unit & 0xFF);
        utf16 += static_cast<char>(unit >> 8);
    };
    // The script goes through text::utf8_lossy before code_points, which expects valid UTF-8.
    for (char32_t cp : code_points(text::utf8_lossy(script))) {
        // Code points from U+10000 up become a surrogate pair. Example: U+1F600 less 0x10000 is
        // 0xF600, which gives 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
            put(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            put(static_cast<std::uint16_t>(cp));
        }
    }
    return base64(utf16);
}

std::vector<std::string> powershell_arguments(std::string_view script) {
    return {"-NoProfile", "-STA", "-EncodedCommand", encode_powershell_command(script)};
}

Result<std::optional<std::string>> picker_outcome(int exit_code, std::string_view standard_output,
                                                  std::string_view standard_error) {
    // Any non-zero exit is an error, and the trimmed standard error, when there is some, is
    // appended to the message.
    if (exit_code != 0) {
        std::string detail(text::trim(text::utf8_lossy(standard_error)));
        if (detail.empty()) return fail(ErrorKind::process, "failed to open Windows picker dialog");
        return fail(ErrorKind::process, "failed to open Windows picker dialog: " + detail);
    }
    std::string_view output = standard_output;
    // A byte-order mark, should a console still write one, is not part of the path.
    if (output.starts_with("\xEF\xBB\xBF")) output.remove_prefix(3);
    std::string chosen(text::trim(text::utf8_lossy(output)));
    // Empty output after trimming means the dialog was cancelled, because the script writes
    // nothing unless the dialog returns OK.
    if (chosen.empty()) return std::optional<std::string>{};
    // Example: "\\?\C:\x" becomes "C:\x", while "\\?\UNC\server\share" keeps its prefix.
    if (chosen.starts_with("\\\\?\\") && !std::string_view(chosen).substr(4).starts_with("UNC\\"))
        chosen.erase(0, 4);
    return std::optional<std::string>{std::move(chosen)};
}

}  // namespace ravo::platform::windows
