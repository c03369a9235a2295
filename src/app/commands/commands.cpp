/*
 * Registers the general synchronous commands, then those of the account, watcher, worker and
 * render components, into one table. Each handler reads its arguments, calls the component
 * function on the calling thread and converts its Result into the reply text the UI receives:
 * null, JSON text, or an error's display text.
 */
#include "app/commands/commands.h"

#include <optional>
#include <string>
#include <string_view>

#include "app/commands/account_commands.h"
#include "app/commands/arguments.h"
#include "app/commands/integration_commands.h"
#include "app/commands/render_commands.h"
#include "app/commands/settings_command.h"
#include "app/commands/watcher_commands.h"
#include "app/commands/worker_commands.h"
#include "state/history.h"
#include "state/snapshot.h"
#include "support/json.h"

namespace ravo::app {
namespace {

constexpr std::string_view null_json = "null";

CommandReply reply_of(const Result<void>& result) { return null_or_error(result); }

// The text is already JSON and goes out unchanged.
CommandReply reply_of(const Result<std::string>& json_text) {
    if (!json_text) return std::unexpected(json_text.error().display());
    return *json_text;
}

// A chosen path becomes a JSON string, for example /opt/osu answers "/opt/osu", and a cancelled
// pick answers null.
CommandReply reply_of(const Result<std::optional<std::string>>& text) {
    if (!text) return std::unexpected(text.error().display());
    if (!*text) return std::string(null_json);
    return json::dump_compact(json::Value(**text));
}

CommandReply get_app_state(const state::AppHandle& app, const nlohmann::json&) {
    return reply_of(state::build_app_state(app));
}

// The history file is read on the calling thread each time, and a read failure answers its display
// text.
CommandReply get_history(const state::AppHandle& app, const nlohmann::json&) {
    auto history = state::read_history(app.paths());
    if (!history) return std::unexpected(history.error().display());
    return json::to_compact(*history);
}

CommandReply set_autostart_command(const state::AppHandle& app, const nlohmann::json& args) {
    // {"enabled": true} enables it, while a missing key or a non-boolean answers the argument
    // error without touching the config.
    auto enabled = read_argument<bool>(args, "set_autostart", "enabled");
    if (!enabled) return std::unexpected(enabled.error());
    return reply_of(set_autostart(app, *enabled));
}

CommandReply save_settings_command(const state::AppHandle& app, const nlohmann::json& args) {
    auto input = read_argument<state::SaveSettingsInput>(args, "save_settings", "input");
    if (!input) return std::unexpected(input.error());
    return reply_of(save_settings(app, *input));
}

}  // namespace

// The component registrations come after the general ones, so a name added twice keeps the later
// handler.
void register_commands(CommandTable& table) {
    // All 22 commands of the system: the general ones here, the rest from
    // their component's file. Any other name answers as unknown.
    table.add_sync("get_app_state", get_app_state);
    table.add_sync("get_history", get_history);
    table.add_sync("select_osu_stable_path", [](const state::AppHandle& app, const nlohmann::json&) {
        return reply_of(select_osu_stable_path(app));
    });
    table.add_sync("select_renderer_path", [](const state::AppHandle& app, const nlohmann::json&) {
        return reply_of(select_renderer_path(app));
    });
    table.add_sync("set_autostart", set_autostart_command);
    table.add_sync("save_settings", save_settings_command);
    table.add_sync("open_logs_dir",
                   [](const state::AppHandle& app, const nlohmann::json&) { return reply_of(open_logs_dir(app)); });

    register_account_commands(table);
    register_watcher_commands(table);
    register_worker_commands(table);
    register_render_commands(table);
}

}  // namespace ravo::app
