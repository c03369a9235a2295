#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "state/managed_state.h"
#include "support/json.h"
#include "support/result.h"

namespace ravo::state {

enum class ResolutionPreset : std::uint8_t { p720, p1080 };
enum class AutoRendererSource : std::uint8_t { osu_stable };
enum class CountOp : std::uint8_t { eq, gte };
enum class FilterField : std::uint8_t { combo, accuracy, score, passed };
enum class FilterOp : std::uint8_t { gte, gt, eq, lt, lte };

struct CountRule {
    bool enabled = false;
    CountOp op = CountOp::eq;
    std::uint32_t value = 0;
};

// A number (64-bit float) or a boolean, written bare.
using FilterValue = std::variant<double, bool>;

struct Filter {
    FilterField field = FilterField::combo;
    FilterOp op = FilterOp::gte;
    FilterValue value = 0.0;
};

struct AutoRendererConfig {
    AutoRendererSource source = AutoRendererSource::osu_stable;
    std::string osu_stable_path_override;
    std::vector<std::uint8_t> key_counts;
    CountRule long_note_rule;
    CountRule normal_note_rule;
};

struct DiscordConfig {
    bool enabled = false;
    bool webhook_set = false;
};

// The service origin the defaults point at; apiUrl is this + "/api/v1".
inline constexpr std::string_view default_service_origin = "https://ravo.gg";

// The settings record kept in config.json (22 fields, in file order).
struct AppConfig {
    std::string machine_id;
    std::string user_id;
    std::string username;
    std::string user_avatar_url;
    std::string api_url = std::string(default_service_origin) + "/api/v1";
    std::string frontend_url = std::string(default_service_origin);
    ResolutionPreset resolution = ResolutionPreset::p720;
    std::vector<Filter> filters;
    AutoRendererConfig auto_renderer;
    DiscordConfig discord;
    bool is_server = false;
    std::string registered_user_id;
    std::string server_client_id;
    std::string server_status;
    std::string server_name;
    std::string server_gpu;
    bool server_auto_reconnect = false;
    bool connect_worker_on_launch = true;
    std::string renderer_override_path;
    bool autostart = false;
    bool close_to_tray_on_exit = true;
    bool imported_legacy_config = false;
};

// The eleven settings the UI's form sends with save_settings. Only read,
// from an already-parsed value; `discord_webhook` none (absent or null)
// keeps the stored webhook, blank removes it, other text replaces it.
struct SaveSettingsInput {
    std::string api_url;
    std::string frontend_url;
    ResolutionPreset resolution = ResolutionPreset::p720;
    AutoRendererConfig auto_renderer;
    bool discord_enabled = false;
    std::optional<std::string> discord_webhook;
    std::string server_name;
    std::string renderer_override_path;
    bool autostart = false;
    bool connect_worker_on_launch = true;
    bool close_to_tray_on_exit = true;
};

// Largest config.json (and legacy settings file) read; a real one holds a
// few KB. Bigger is an `io` error.
inline constexpr std::uint64_t max_config_file_bytes = std::uint64_t{1} << 20;

// Reads config.json afresh (first run: legacy import or defaults, written at
// once); gives a blank machine id a new one; recomputes discord.webhookSet.
// A damaged file is an error on every load and is never overwritten. A
// Discord webhook secret that cannot be read counts as absent (its file is
// left alone) and queues one notice for take_settings_notices.
Result<AppConfig> load_config(const AppPaths& paths);
// Activity-log lines queued by load_config since the last call, oldest
// first; the snapshot writes them.
std::vector<std::string> take_settings_notices();
// Writes the whole record (temporary file + rename). A blind overwrite:
// every writer of the settings goes through update_config instead, so that
// nothing saved between its load and its save is lost.
// A record that load_config could not read back (over max_config_file_bytes
// written out, or not UTF-8) is refused with a `config` error and the file
// is left as it was.
Result<void> save_config(const AppPaths& paths, const AppConfig& config);
// The same refusal without writing: for callers that must know before
// changing anything else (secrets, sessions) whether the save will go through.
Result<void> check_config_fits(const AppConfig& config);

// Runs load, `change`, save as one step with respect to every other
// update_config in the process, so that concurrent writers never lose each
// other's fields. `change` may refuse by returning an error (nothing saved).
// Returns the saved record.
Result<AppConfig> update_config(const AppPaths& paths, const std::function<Result<void>(AppConfig&)>& change);

// The legacy client's settings, when $APPDATA/ravo-client-nodejs/Config/config.json reads.
std::optional<AppConfig> import_legacy_config();
std::string legacy_url_or_default(std::string_view value, std::string_view fallback);
// "desktop:" followed by a UUID v4.
std::string new_machine_id();

}  // namespace ravo::state

namespace ravo::json {

template <>
struct Enum<state::ResolutionPreset> {
    static constexpr std::array<std::string_view, 2> names{"p720", "p1080"};
};
template <>
struct Enum<state::AutoRendererSource> {
    static constexpr std::array<std::string_view, 1> names{"osuStable"};
};
template <>
struct Enum<state::CountOp> {
    static constexpr std::array<std::string_view, 2> names{"eq", "gte"};
};
template <>
struct Enum<state::FilterField> {
    static constexpr std::array<std::string_view, 4> names{"combo", "accuracy", "score", "passed"};
};
template <>
struct Enum<state::FilterOp> {
    static constexpr std::array<std::string_view, 5> names{"gte", "gt", "eq", "lt", "lte"};
};

template <>
struct Codec<state::FilterValue> {
    static DResult<state::FilterValue> read(Decoder& d);
    static Ordered write(const state::FilterValue& v);
};

template <>
struct Record<state::CountRule> {
    using T = state::CountRule;
    static constexpr std::string_view name = "CountRule";
    static constexpr auto fields =
        std::make_tuple(required("enabled", &T::enabled), required("op", &T::op), required("value", &T::value));
};

template <>
struct Record<state::Filter> {
    using T = state::Filter;
    static constexpr std::string_view name = "Filter";
    static constexpr auto fields =
        std::make_tuple(required("field", &T::field), required("op", &T::op), required("value", &T::value));
};

template <>
struct Record<state::AutoRendererConfig> {
    using T = state::AutoRendererConfig;
    static constexpr std::string_view name = "AutoRendererConfig";
    static constexpr auto fields = std::make_tuple(
        required("source", &T::source), defaulted("osuStablePathOverride", &T::osu_stable_path_override),
        defaulted("keyCounts", &T::key_counts), defaulted("longNoteRule", &T::long_note_rule),
        defaulted("normalNoteRule", &T::normal_note_rule));
};

template <>
struct Record<state::DiscordConfig> {
    using T = state::DiscordConfig;
    static constexpr std::string_view name = "DiscordConfig";
    static constexpr auto fields =
        std::make_tuple(required("enabled", &T::enabled), required("webhookSet", &T::webhook_set));
};

template <>
struct Record<state::AppConfig> {
    using T = state::AppConfig;
    static constexpr std::string_view name = "AppConfig";
    static constexpr auto fields = std::make_tuple(
        defaulted("machineId", &T::machine_id), defaulted("userId", &T::user_id), required("username", &T::username),
        defaulted("userAvatarUrl", &T::user_avatar_url), required("apiUrl", &T::api_url),
        required("frontendUrl", &T::frontend_url), required("resolution", &T::resolution),
        defaulted("filters", &T::filters), defaulted("autoRenderer", &T::auto_renderer),
        required("discord", &T::discord), required("isServer", &T::is_server),
        defaulted("registeredUserId", &T::registered_user_id), defaulted("serverClientId", &T::server_client_id),
        defaulted("serverStatus", &T::server_status), required("serverName", &T::server_name),
        required("serverGpu", &T::server_gpu), required("serverAutoReconnect", &T::server_auto_reconnect),
        defaulted("connectWorkerOnLaunch", &T::connect_worker_on_launch),
        required("rendererOverridePath", &T::renderer_override_path), required("autostart", &T::autostart),
        defaulted("closeToTrayOnExit", &T::close_to_tray_on_exit),
        required("importedLegacyConfig", &T::imported_legacy_config));
};

template <>
struct Record<state::SaveSettingsInput> {
    using T = state::SaveSettingsInput;
    static constexpr std::string_view name = "SaveSettingsInput";
    static constexpr auto fields = std::make_tuple(
        required("apiUrl", &T::api_url), required("frontendUrl", &T::frontend_url),
        required("resolution", &T::resolution), required("autoRenderer", &T::auto_renderer),
        required("discordEnabled", &T::discord_enabled), optional("discordWebhook", &T::discord_webhook),
        required("serverName", &T::server_name), required("rendererOverridePath", &T::renderer_override_path),
        required("autostart", &T::autostart), required("connectWorkerOnLaunch", &T::connect_worker_on_launch),
        required("closeToTrayOnExit", &T::close_to_tray_on_exit));
};

}  // namespace ravo::json
