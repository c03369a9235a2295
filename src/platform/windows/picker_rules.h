#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/picker.h"
#include "support/result.h"

namespace ravo::platform::windows {

// Text that can stand between two single quotes in a PowerShell script:
// every single-quote character PowerShell accepts as a delimiter (U+0027,
// U+2018, U+2019, U+201A, U+201B) written twice.
std::string quote_powershell_literal(std::string_view text);

// The dialog script of `kind` with `initial_dir` (may be empty) quoted in
// at both of its places. Lines end with a line feed. The first line makes
// PowerShell write its output as UTF-8 without a byte-order mark, which is
// how it is read back.
std::string picker_script(PickerKind kind, std::string_view initial_dir);

// The script as -EncodedCommand expects it: Base64 of its UTF-16LE form.
// Passed that way, no part of the script is read again by the command-line
// parser, whatever the folder text holds.
std::string encode_powershell_command(std::string_view script);

// "-NoProfile", "-STA", "-EncodedCommand", <encoded script>.
std::vector<std::string> powershell_arguments(std::string_view script);

// What the dialog's process gave: the chosen path, none when the dialog was
// cancelled, or `process` "failed to open Windows picker dialog[: stderr]"
// for a non-zero exit. A leading byte-order mark (U+FEFF) is dropped. A
// "\\?\" long-path prefix on a drive path is removed; one on a network path
// ("\\?\UNC\") stays.
Result<std::optional<std::string>> picker_outcome(int exit_code, std::string_view standard_output,
                                                  std::string_view standard_error);

}  // namespace ravo::platform::windows
