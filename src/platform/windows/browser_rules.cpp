/*
 * Pure string rules for starting Windows' own tools: the full path of each tool below the Windows
 * folder, and a command line that the C runtime splits back into exactly the arguments given.
 */
#include "platform/windows/browser_rules.h"

namespace ravo::platform::windows {

std::string system_tool_path(std::string_view windows_dir, SystemTool tool) {
    std::string base(windows_dir);
    while (!base.empty() && (base.back() == '\\' || base.back() == '/')) base.pop_back();
    switch (tool) {
    case SystemTool::reg: return base + "\\System32\\reg.exe";
    case SystemTool::powershell: return base + "\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
    case SystemTool::explorer: return base + "\\explorer.exe";
    }
    // Reached only for a value outside the enum; it returns the bare folder.
    return base;
}

std::string quote_argument(std::string_view argument) {
    // An empty argument is still quoted, so that it stays an argument instead of vanishing.
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(argument);
    std::string out = "\"";
    std::size_t backslashes = 0;
    // Backslashes are counted, not copied, until the next character shows whether a quote follows
    // them. Before a quote each one is doubled and one more escapes the quote, so a\"b becomes
    // a\\\"b; elsewhere they stay as they are.
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    // Backslashes before the closing quote are doubled so it stays a quote.
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

std::string command_line(std::string_view program, const std::vector<std::string>& arguments) {
    // The program is only wrapped in quotes, never escaped; the first token is read up to the next
    // quote.
    std::string out = "\"" + std::string(program) + "\"";
    for (const auto& argument : arguments) out += " " + quote_argument(argument);
    return out;
}

std::vector<std::string> explorer_arguments(std::string_view folder) { return {std::string(folder)}; }

}  // namespace ravo::platform::windows
