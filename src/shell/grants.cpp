/*
 * Holds and checks the access rules for shell commands. application_defaults expands a fixed list
 * of groups into one grant per full command name, "plugin:<group>|<command>", for the window
 * "main" with local content. check_command looks a name up and passes it only if one of its grants
 * matches the caller's origin and its window or webview label. Names outside the "plugin:"
 * namespace are not checked here.
 */
#include "shell/grants.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace ravo::shell {
namespace {

struct Group {
    std::string_view name;
    std::vector<std::string_view> commands;
};

// The commands each default set allows. The window and webview groups
// grant only queries (and the shell's own maximize toggle): nothing that
// moves, sizes, shows, hides, closes, creates or destroys a window.
const std::array<Group, 10>& default_sets() {
    // Built on the first call and kept for the program's life. The 10 in the array type must equal
    // the number of groups listed.
    static const std::array<Group, 10> groups{{
        {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "shell_version",
                 "version"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                  "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                  "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                  "set_text", "text"}},
        {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                  "resolve_directory"}},
        {"resources", {"close"}},
        {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
                  "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
        {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window", {"available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position",
                    "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
                    "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
                    "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
                    "outer_size", "primary_monitor", "scale_factor", "theme", "title"}},
        {"notification", {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
                          "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
                          "register_action_types", "register_listener", "remove_active", "request_permission",
                          "show"}},
    }};
    return groups;
}

// The origin must match exactly before labels count; after that, one matching window label or one
// matching webview label is enough. With the default grants ({"main"} windows, no webviews), a
// local caller in window "main" matches and a remote one never does.
bool matches(const CommandGrant& grant, const Caller& caller) {
    if (grant.origin != caller.origin) return false;
    bool window = std::any_of(grant.windows.begin(), grant.windows.end(),
                              [&](const std::string& label) { return label == caller.window; });
    bool webview = std::any_of(grant.webviews.begin(), grant.webviews.end(),
                               [&](const std::string& label) { return label == caller.webview; });
    return window || webview;
}

}  // namespace

// Each command gets its own entry, e.g. group "event" and command "listen" give
// "plugin:event|listen".
GrantTable GrantTable::application_defaults() {
    GrantTable table;
    for (const auto& group : default_sets())
        for (auto command : group.commands)
            table.grant(fmt::format("plugin:{}|{}", group.name, command), CommandGrant{{"main"}, {}, Origin::local});
    return table;
}

// Grants accumulate: granting the same name twice keeps both, and a caller passes if either one
// matches.
void GrantTable::grant(std::string name, CommandGrant grant) { grants_[std::move(name)].push_back(std::move(grant)); }

// Returns null for a name that was never granted.
const std::vector<CommandGrant>* GrantTable::find(std::string_view name) const {
    auto it = grants_.find(name);
    return it == grants_.end() ? nullptr : &it->second;
}

std::optional<std::string> check_command(const GrantTable& grants, std::string_view name, const Caller& caller) {
    // Any name without the prefix passes unchecked.
    if (!name.starts_with(shell_command_prefix)) return std::nullopt;
    if (const auto* list = grants.find(name))
        for (const auto& grant : *list)
            if (matches(grant, caller)) return std::nullopt;
    // An unknown name gets the same refusal as a name whose grants all fail, and it quotes the
    // full name, e.g. "Command plugin:fs|read not allowed by ACL".
    return fmt::format("Command {} not allowed by ACL", name);
}

}  // namespace ravo::shell
