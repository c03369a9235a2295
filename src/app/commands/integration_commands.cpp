/*
 * Implements the synchronous commands that touch the desktop: saving and applying autostart,
 * asking the installed picker for a renderer executable or an osu!stable folder, and opening the
 * logs folder. The pickers start from a folder derived from the stored config, and their results
 * are returned, not stored.
 */
#include "app/commands/integration_commands.h"

#include "osu_stable/installation.h"
#include "platform/autostart.h"
#include "platform/browser.h"
#include "platform/picker.h"
#include "state/settings.h"
#include "state/snapshot.h"
#include "support/text.h"

namespace ravo::app {
namespace {

// The folder as the picker gets it; a path that is not valid Unicode is no
// folder at all.
std::string initial_dir_text(const std::optional<std::filesystem::path>& dir) {
    // An empty string means no starting folder, and the GTK picker then keeps its own default.
    if (!dir) return "";
    std::string text = dir->string();
    return text::is_valid_utf8(text) ? text : "";
}

}  // namespace

Result<void> set_autostart(const state::AppHandle& app, bool enabled) {
    auto saved = state::update_config(app.paths(), [enabled](state::AppConfig& config) -> Result<void> {
        config.autostart = enabled;
        return {};
    });
    if (!saved) return std::unexpected(saved.error());
    // The config is already saved when this runs, so a failed apply leaves autostart stored but no
    // state emitted.
    if (auto applied = platform::apply_autostart(enabled); !applied) return applied;
    state::emit_state(app);
    return {};
}

Result<std::optional<std::string>> select_renderer_path(const state::AppHandle& app) {
    auto config = state::load_config(app.paths());
    if (!config) return std::unexpected(config.error());
    auto initial = initial_dir_text(platform::picker_initial_dir(config->renderer_override_path));
    return platform::picker()->pick(platform::PickerKind::renderer_file, initial);
}

Result<std::optional<std::string>> select_osu_stable_path(const state::AppHandle& app) {
    auto config = state::load_config(app.paths());
    if (!config) return std::unexpected(config.error());
    const std::string& stored = config->auto_renderer.osu_stable_path_override;
    auto dir = platform::picker_initial_dir(stored);
    // Without a usable stored folder, the root of the osu!stable folders derived from the stored
    // value is offered instead.
    if (!dir) dir = osu_stable::osu_stable_dirs(stored).root;
    auto chosen = platform::picker()->pick(platform::PickerKind::osu_stable_folder, initial_dir_text(dir));
    if (!chosen) return std::unexpected(chosen.error());
    // Cancelling answers none and skips the check.
    if (!*chosen) return std::optional<std::string>{};
    auto checked = osu_stable::check_osu_stable_override(**chosen);
    if (!checked) return std::unexpected(checked.error());
    return std::optional<std::string>{std::move(*checked)};
}

Result<void> open_logs_dir(const state::AppHandle& app) {
    auto opened = platform::browser()->open_folder(app.paths().logs_dir);
    if (!opened) return fail(ErrorKind::process, "failed to open logs directory: " + opened.error().display());
    return {};
}

}  // namespace ravo::app
