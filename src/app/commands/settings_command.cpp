/*
 * Validates and stores the settings form. Every URL, key count, note rule, path override and
 * webhook is checked before the first write. Then the webhook secret is written or cleared, the
 * form's config fields are replaced in one update, autostart is applied, and the change is logged
 * and announced. A failure at any step returns at once, so later steps do not run.
 */
#include "app/commands/settings_command.h"

#include <set>

#include "auth/service_access.h"
#include "osu_stable/installation.h"
#include "platform/autostart.h"
#include "state/activity_log.h"
#include "state/secrets.h"
#include "state/snapshot.h"
#include "support/text.h"
#include "support/url.h"

namespace ravo::app {
namespace {

Result<void> check_note_rule(const state::CountRule& rule, std::string_view label) {
    // A disabled rule passes whatever its value, while an enabled one passes at 5,000,000 and is
    // refused at 5,000,001.
    if (rule.enabled && rule.value > max_note_count)
        return fail(ErrorKind::invalid_input, std::string(label) + " is above the supported safety limit");
    return {};
}

}  // namespace

Result<void> save_settings(const state::AppHandle& app, const state::SaveSettingsInput& input) {
    const auto& paths = app.paths();
    // The checked forms are what is stored: the HTTP client then reads
    // exactly the URL that passed.
    auto api_url = url::validate_service_url(input.api_url);
    if (!api_url) return std::unexpected(api_url.error());
    auto frontend_url = url::validate_service_url(input.frontend_url);
    if (!frontend_url) return std::unexpected(frontend_url.error());

    // The set drops duplicates and sorts, so input 7, 4, 7 is stored as 4, 7, while a 0 or 19
    // refuses the whole save.
    std::set<std::uint8_t> key_counts;
    for (auto count : input.auto_renderer.key_counts) {
        if (count < min_key_count || count > max_key_count)
            return fail(ErrorKind::invalid_input, "Key count filters must stay between 1K and 18K");
        key_counts.insert(count);
    }
    auto path_override = osu_stable::check_osu_stable_override(input.auto_renderer.osu_stable_path_override);
    if (!path_override) return std::unexpected(path_override.error());
    if (auto checked = check_note_rule(input.auto_renderer.long_note_rule, "Long note count"); !checked) return checked;
    if (auto checked = check_note_rule(input.auto_renderer.normal_note_rule, "Normal note count"); !checked)
        return checked;

    // An absent webhook leaves the stored secret as it is, and a blank one clears it with an empty
    // value.
    if (input.discord_webhook) {
        const std::string& webhook = *input.discord_webhook;
        if (text::is_blank(webhook)) {
            if (auto removed = state::store_secret(paths, state::SecretKind::discord_webhook, ""); !removed)
                return removed;
        } else {
            auto checked = url::validate_discord_webhook(webhook);
            if (!checked) return std::unexpected(checked.error());
            if (auto stored = state::store_secret(paths, state::SecretKind::discord_webhook, *checked); !stored)
                return stored;
        }
    }

    auto saved = state::update_config(paths, [&](state::AppConfig& config) -> Result<void> {
        config.api_url = auth::trim_base_url(*api_url);
        config.frontend_url = auth::trim_base_url(*frontend_url);
        config.resolution = input.resolution;
        // The whole section is copied first, so the two lines after it must follow to put the
        // checked key counts and path override over the raw input.
        config.auto_renderer = input.auto_renderer;
        config.auto_renderer.key_counts.assign(key_counts.begin(), key_counts.end());
        config.auto_renderer.osu_stable_path_override = *path_override;
        // discord.webhookSet comes with the load, which follows the store above.
        config.discord.enabled = input.discord_enabled;
        config.server_name = std::string(text::trim(input.server_name));
        config.renderer_override_path = std::string(text::trim(input.renderer_override_path));
        config.autostart = input.autostart;
        config.connect_worker_on_launch = input.connect_worker_on_launch;
        config.close_to_tray_on_exit = input.close_to_tray_on_exit;
        return {};
    });
    if (!saved) return std::unexpected(saved.error());

    // Autostart is applied only after the config is saved, so if applying fails, the new config
    // stays saved but nothing is logged or emitted.
    if (auto applied = platform::apply_autostart(input.autostart); !applied) return applied;
    state::push_log(app, "Settings saved");
    state::emit_state(app);
    return {};
}

}  // namespace ravo::app
