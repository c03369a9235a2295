/*
 * Reads, writes and updates config.json and gives the settings' filter values their bare JSON
 * form. update_config holds the config lock across load_config, the caller's change and
 * save_config, and load_config takes it again while held. On first run load_config builds the
 * record from the legacy client's file or from defaults and writes it at once. save_config checks
 * size and UTF-8 before it takes the lock, so a refused record never touches the file. Each load
 * recomputes discord.webhookSet from the webhook secret and queues a notice for an unreadable
 * secret, which take_settings_notices hands out.
 */
#include "state/settings.h"

#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/environment.h"
#include "state/secrets.h"
#include "state/settings_testing.h"
#include "state/state_file_lock.h"
#include "support/file_access.h"
#include "support/files.h"
#include "support/text.h"
#include "support/uuid.h"

namespace ravo::json {

// Numbers are tried before booleans, and every JSON number becomes a double (95 reads as 95.0);
// strings, null, arrays and objects are refused.
DResult<state::FilterValue> Codec<state::FilterValue>::read(Decoder& d) {
    auto any = d.read_any();
    if (!any) return std::unexpected(any.error());
    if (any->is_number()) return state::FilterValue{any->get<double>()};
    if (any->is_boolean()) return state::FilterValue{any->get<bool>()};
    return custom("data did not match any variant of untagged enum FilterValue");
}

// A bool is written as true or false; any other alternative is the double.
Ordered Codec<state::FilterValue>::write(const state::FilterValue& v) {
    if (const bool* b = std::get_if<bool>(&v)) return *b;
    return std::get<double>(v);
}

}  // namespace ravo::json

namespace ravo::state {
namespace {

// Every load and write of config.json, and every load-change-save, runs
// under this one lock, so that two writers, in the process or in another
// instance, never lose each other's fields. Re-entrant: update_config loads
// (which may write) while holding it.
StateFileLock& config_lock() {
    static StateFileLock lock;
    return lock;
}

// A path whose status cannot be read counts as missing, which sends load_config down the first-run
// path.
bool file_inspectable(const std::filesystem::path& path) {
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    return !ec && std::filesystem::exists(status);
}

// Damaged webhook secrets already told to the user, by secrets folder, and
// the lines still to be written. One line per damage: a readable or absent
// secret clears the mark.
struct WebhookNotices {
    std::mutex mutex;
    std::set<std::filesystem::path> reported;
    std::vector<std::string> pending;
};
WebhookNotices& webhook_notices() {
    static WebhookNotices notices;
    return notices;
}

// The webhook only sets a flag here, so a secret that no longer decrypts
// must not take every settings reader down with it: it counts as absent,
// its file stays as it is (a later save of a webhook replaces it) and the
// user is told once.
bool webhook_present(const AppPaths& paths) {
    // Any load error, damaged or unreadable alike, turns the webhook into "absent" below.
    auto webhook = load_secret(paths, SecretKind::discord_webhook);
    auto& notices = webhook_notices();
    std::lock_guard lock(notices.mutex);
    if (webhook) {
        // A readable or absent secret clears the folder's mark, so a later damage is reported
        // again.
        notices.reported.erase(paths.secrets_dir);
        return webhook->has_value();
    }
    // insert only succeeds the first time for a folder, so repeated loads of one damaged secret
    // queue a single line.
    if (notices.reported.insert(paths.secrets_dir).second)
        notices.pending.push_back("Stored Discord webhook could not be read (" + webhook.error().display() +
                                  "); it is ignored until a webhook is saved again");
    return false;
}

// Null when the value is not an object, the key is missing or its type differs; the legacy import
// then keeps that field's default.
const json::Value* member(const json::Value& object, const char* key, json::Value::value_t type) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    if (it == object.end() || it->type() != type) return nullptr;
    return &*it;
}

// A file that every later load_config would refuse is never written: the
// client could not start again until the user deleted it by hand.
Result<void> check_config_text(std::string_view text) {
    // The limit applies to the pretty-printed text, the same text and limit that load_config reads
    // back.
    if (text.size() > max_config_file_bytes)
        return fail(ErrorKind::config, "settings of " + std::to_string(text.size()) + " bytes exceed the allowed " +
                                           std::to_string(max_config_file_bytes) + " bytes; nothing was saved");
    if (!text::is_valid_utf8(text)) return fail(ErrorKind::config, "settings are not valid UTF-8; nothing was saved");
    return {};
}

}  // namespace

std::string new_machine_id() { return "desktop:" + uuid::v4(); }

std::string legacy_url_or_default(std::string_view value, std::string_view fallback) {
    if (value.size() >= 16 && (value.substr(0, 16) == "http://localhost" || value.substr(0, 16) == "http://127.0.0.1"))
        return std::string(fallback);
    return std::string(value);
}

std::optional<AppConfig> import_legacy_config() {
    auto appdata = platform::env_var("APPDATA");
    if (!appdata) return std::nullopt;
    auto path = files::path_from_utf8(*appdata) / "ravo-client-nodejs" / "Config" / "config.json";
    auto text = files::read_text(path, max_config_file_bytes);
    // A missing, oversized or unparsable legacy file gives nullopt, and the caller falls back to
    // defaults.
    if (!text) return std::nullopt;
    auto legacy = json::parse_any(*text);
    if (!legacy) return std::nullopt;

    AppConfig config;
    const AppConfig defaults;
    using T = json::Value::value_t;
    if (auto v = member(*legacy, "username", T::string)) config.username = v->get<std::string>();
    if (auto v = member(*legacy, "apiUrl", T::string)) config.api_url = legacy_url_or_default(v->get<std::string>(), defaults.api_url);
    if (auto v = member(*legacy, "frontendUrl", T::string))
        config.frontend_url = legacy_url_or_default(v->get<std::string>(), defaults.frontend_url);
    if (auto v = member(*legacy, "resolution", T::string))
        config.resolution = v->get<std::string>() == "1080p60" ? ResolutionPreset::p1080 : ResolutionPreset::p720;
    if (auto v = member(*legacy, "filters", T::array)) {
        // The filter list decodes as a whole: one bad entry drops every filter and leaves the list
        // empty.
        auto filters = json::from_value<std::vector<Filter>>(*v);
        if (filters) config.filters = std::move(*filters);
    }
    if (auto v = member(*legacy, "serverName", T::string)) config.server_name = v->get<std::string>();
    if (auto v = member(*legacy, "serverGpu", T::string)) config.server_gpu = v->get<std::string>();
    if (auto v = member(*legacy, "isServer", T::boolean)) config.is_server = v->get<bool>();
    if (auto v = member(*legacy, "serverAutoReconnect", T::boolean)) config.server_auto_reconnect = v->get<bool>();
    if (auto v = member(*legacy, "connectWorkerOnLaunch", T::boolean)) config.connect_worker_on_launch = v->get<bool>();
    if (auto v = member(*legacy, "ravoRendererPath", T::string)) config.renderer_override_path = v->get<std::string>();
    if (auto v = member(*legacy, "discord", T::object)) {
        auto enabled = member(*v, "enabled", T::boolean);
        // A missing or non-boolean "enabled" gives false; no webhook secret is written here, so
        // webhook_set stays false.
        config.discord.enabled = enabled && enabled->get<bool>();
        config.discord.webhook_set = false;
    }
    // machine_id stays blank here; load_config fills it before the first save.
    config.imported_legacy_config = true;
    return config;
}

namespace {

std::mutex& save_hook_mutex() {
    static std::mutex mutex;
    return mutex;
}
std::function<void()>& save_hook() {
    static std::function<void()> hook;
    return hook;
}

}  // namespace

namespace testing {
void before_next_config_save(std::function<void()> hook) {
    std::lock_guard lock(save_hook_mutex());
    save_hook() = std::move(hook);
}
}  // namespace testing

Result<void> save_config(const AppPaths& paths, const AppConfig& config) {
    std::function<void()> hook;
    {
        std::lock_guard lock(save_hook_mutex());
        // The hook is taken and cleared under its mutex, so it runs once, before the text is built
        // and before the config lock is held.
        hook = std::exchange(save_hook(), {});
    }
    if (hook) hook();
    std::string text = json::to_pretty(config);
    if (auto r = check_config_text(text); !r) return r;
    // Validation already passed, so a lock or write failure is the only way a valid record goes
    // unsaved.
    auto lock = config_lock().hold(paths.config_file);
    if (!lock) return std::unexpected(lock.error());
    // The folder may be missing, for example when create_with got paths whose config folder was
    // later removed.
    if (auto r = files::create_dirs(paths.config_dir); !r) return r;
    return files::write_atomic(paths.config_file, text);
}

Result<void> check_config_fits(const AppConfig& config) { return check_config_text(json::to_pretty(config)); }

Result<AppConfig> load_config(const AppPaths& paths) {
    auto lock = config_lock().hold(paths.config_file);
    if (!lock) return std::unexpected(lock.error());
    // First run: the record is written before returning, so every later load sees the same machine
    // id.
    if (!file_inspectable(paths.config_file)) {
        AppConfig config = import_legacy_config().value_or(AppConfig{});
        if (text::is_blank(config.machine_id)) config.machine_id = new_machine_id();
        if (auto r = save_config(paths, config); !r) return std::unexpected(r.error());
        return config;
    }

    auto text = files::read_text(paths.config_file, max_config_file_bytes);
    if (!text) return std::unexpected(text.error());
    auto config = json::parse<AppConfig>(*text);
    // A parse error is returned unchanged and the damaged file is never rewritten here.
    if (!config) return config;

    bool generated = false;
    if (text::is_blank(config->machine_id)) {
        config->machine_id = new_machine_id();
        generated = true;
    }
    // Any webhookSet stored in the file is ignored; secret presence decides it on every load.
    config->discord.webhook_set = webhook_present(paths);
    // Only a newly generated machine id causes a write; the recomputed webhookSet alone does not.
    if (generated) {
        if (auto r = save_config(paths, *config); !r) return std::unexpected(r.error());
    }
    return config;
}

std::vector<std::string> take_settings_notices() {
    auto& notices = webhook_notices();
    std::lock_guard lock(notices.mutex);
    // The queue is emptied, so each notice is returned once.
    return std::exchange(notices.pending, {});
}

Result<AppConfig> update_config(const AppPaths& paths, const std::function<Result<void>(AppConfig&)>& change) {
    // Held across the whole load, change and save; load_config and save_config take it again
    // re-entrantly.
    auto lock = config_lock().hold(paths.config_file);
    if (!lock) return std::unexpected(lock.error());
    auto config = load_config(paths);
    if (!config) return config;
    // A refusal returns before saving, leaving config.json as load_config last saw it.
    if (auto r = change(*config); !r) return std::unexpected(r.error());
    if (auto r = save_config(paths, *config); !r) return std::unexpected(r.error());
    return config;
}

}  // namespace ravo::state
