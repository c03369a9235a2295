/*
 * Connects this PC to the service as a render worker and disconnects it again. `connect_worker`
 * passes `connect_sequence` to the process's `connecting` member. That sequence checks the login
 * and the renderer registration, fetches and stores a fresh worker token, and begins a numbered
 * session. It then spawns the supervisor and waits a bounded time for the session's ConnectAck.
 * `shutdown_worker` fires the current session's stop, tells the service the PC is disconnected and
 * clears auto-reconnect. The two sides coordinate through the process's `shutdowns` counter and
 * the session generation.
 */
#include "worker/connection.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "auth/api_response.h"
#include "auth/service_access.h"
#include "state/activity_log.h"
#include "state/settings.h"
#include "support/http_client.h"
#include "state/secrets.h"
#include "support/json.h"
#include "support/runtime.h"
#include "worker/process_state.h"
#include "worker/renderer_status.h"

namespace ravo::worker {

namespace asio = boost::asio;

// Returns the token from the service's register payload. Any failure is passed on as is: loading
// the config, the machine id, building the URL, sending, a non-2xx status or decoding.
asio::awaitable<Result<std::string>> fetch_worker_token(state::AppHandle app, std::string access_token) {
    auto config = state::load_config(app.paths());
    if (!config) co_return std::unexpected(config.error());
    auto machine_id = require_machine_id(*config);
    if (!machine_id) co_return std::unexpected(machine_id.error());
    // The machine id travels both as a URL query and as the `x-ravo-machine-id` header.
    auto url = append_machine_id_query(auth::trim_base_url(config->api_url) + "/servers/me/token", *machine_id);
    if (!url) co_return std::unexpected(url.error());
    auto request = http::Request::make("POST", *url);
    request.bearer(std::move(access_token)).header("x-ravo-machine-id", *machine_id);
    auto response = co_await app.state().client().send(std::move(request));
    if (!response) co_return std::unexpected(response.error());
    if (auto refused = response->error_for_status(); !refused) co_return std::unexpected(refused.error());
    auto payload = auth::decode_api_response<RegisterPayload>(response->body);
    if (!payload) co_return std::unexpected(payload.error());
    co_return std::move(payload->token);
}

asio::awaitable<void> run_worker_supervisor(state::AppHandle app, std::string worker_token,
                                            StopSignal::Receiver stop, ConnectAck::Sender connect_ack,
                                            std::uint64_t generation, SessionOptions options) {
    // The generation is written into the options so that the session and `finish_session` refer to
    // the same session number.
    options.generation = generation;
    auto ended = co_await run_worker_session(app, std::move(worker_token), std::move(stop), std::move(connect_ack),
                                             std::move(options));
    // A session that ended cleanly becomes "disconnected", and one that failed becomes "error"
    // after its text is logged.
    if (!ended) state::push_log(app, "Worker socket error: " + ended.error().display());
    // The stop sender taken out is dropped: its session has already ended.
    (void)finish_session(app, generation,
                         ended ? state::WorkerConnectionStatus::disconnected : state::WorkerConnectionStatus::error,
                         true);
}

namespace {

constexpr std::string_view overtaken_text = "worker connection cancelled by a disconnect";

asio::awaitable<Result<void>> connect_sequence(state::AppHandle app, ConnectOptions options) {
    // A shutdown that begins while this runs wins: no session is started
    // after it, and the one started before it is not reported connected.
    auto process = worker_process(app);
    // This is a snapshot of the shutdown count. Any later shutdown raises the count, so
    // `overtaken` becomes true for the rest of this sequence.
    const std::uint64_t shutdowns = process->shutdowns.load();
    auto overtaken = [process, shutdowns] { return process->shutdowns.load() != shutdowns; };

    auto access = co_await auth::valid_access_token(app);
    if (!access) co_return std::unexpected(access.error());
    if (!*access) co_return fail(ErrorKind::auth, "login required to connect worker");
    std::string access_token = std::move(**access);

    auto stats = co_await refresh_renderer_status(app, access_token);
    if (!stats) co_return std::unexpected(stats.error());
    auto config = state::load_config(app.paths());
    if (!config) co_return std::unexpected(config.error());

    // Not being registered, or a registration that belongs to another user, wipes the stored
    // worker token by storing an empty string before refusing.
    if (!stats->registered || config->registered_user_id != config->user_id) {
        if (auto cleared = state::store_secret(app.paths(), state::SecretKind::worker_token, ""); !cleared)
            co_return std::unexpected(cleared.error());
        co_return fail(ErrorKind::auth, "this account does not own an active renderer registration");
    }
    // Configs without `is_server` must already hold a stored worker token from an earlier
    // registration.
    if (!config->is_server) {
        auto stored = state::load_secret(app.paths(), state::SecretKind::worker_token);
        if (!stored) co_return std::unexpected(stored.error());
        if (!*stored) co_return fail(ErrorKind::auth, "worker token missing; register this PC first");
    }

    const auto status = app.state().with_runtime([](state::RuntimeData& data) { return data.worker_status; });
    // A session that is already connecting or connected makes this call a success that does
    // nothing.
    if (status == state::WorkerConnectionStatus::connecting || status == state::WorkerConnectionStatus::connected)
        co_return Result<void>{};

    auto token = co_await fetch_worker_token(app, access_token);
    if (!token) co_return std::unexpected(token.error());
    if (auto stored = state::store_secret(app.paths(), state::SecretKind::worker_token, *token); !stored)
        co_return std::unexpected(stored.error());

    if (!app.runtime()) co_return fail(ErrorKind::process, "the asynchronous runtime is not running");
    auto [stop_sender, stop_receiver] = StopSignal::make();
    // The shutdown snapshot is passed along, so a shutdown that came after it makes the begin fail
    // instead of starting a session.
    auto begun = begin_session_unless_shut_down(app, std::move(stop_sender), shutdowns);
    if (!begun) co_return fail(ErrorKind::process, std::string(overtaken_text));
    auto started = std::move(*begun);
    // Firing the replaced session's stop ends it, leaving only the new generation running.
    if (started.previous_stop) started.previous_stop->fire();

    auto& context = app.runtime()->context();
    auto [ack_sender, ack_receiver] = ConnectAck::make(context.get_executor());
    auto supervisor = run_worker_supervisor(app, *token, std::move(stop_receiver), std::move(ack_sender),
                                            started.generation, std::move(options.session));
    // The supervisor is detached because it reports its own end through `finish_session`. This
    // sequence only listens for the ack.
    asio::co_spawn(context, std::move(supervisor), asio::detached);

    auto outcome = co_await ack_receiver.wait(options.ack_wait);
    switch (outcome.kind) {
    case ConnectAck::Outcome::Kind::accepted: {
        // Checked under the settings' lock: a shutdown counts itself before
        // it saves, so either its false is saved after this, or this sees it.
        auto saved = state::update_config(app.paths(), [&](state::AppConfig& current) -> Result<void> {
            if (overtaken()) return fail(ErrorKind::process, std::string(overtaken_text));
            current.server_auto_reconnect = true;
            return {};
        });
        if (!saved) co_return std::unexpected(saved.error());
        co_return Result<void>{};
    }
    // The refusal text from the session becomes the error text as it is.
    case ConnectAck::Outcome::Kind::refused: co_return fail(ErrorKind::process, outcome.reason);
    case ConnectAck::Outcome::Kind::closed:
        // A closed channel after a shutdown is reported as cancelled, not as a startup failure.
        if (overtaken()) co_return fail(ErrorKind::process, std::string(overtaken_text));
        co_return fail(ErrorKind::process, "worker socket startup failed");
    case ConnectAck::Outcome::Kind::timed_out: break;
    }
    // "error" is set before the stop fires, so that the supervisor's
    // "disconnected" for the stopped session is always the last word.
    auto stop = finish_session(app, started.generation, state::WorkerConnectionStatus::error, false);
    // The timed-out session is stopped with its own generation, so a newer session is not the one
    // fired.
    if (stop) stop->fire();
    co_return fail(ErrorKind::process, "worker socket connection timeout");
}

}  // namespace

asio::awaitable<Result<void>> connect_worker(state::AppHandle app, ConnectOptions options) {
    auto process = worker_process(app);
    // The lambda is `mutable` so that the options captured by value can be moved into
    // `connect_sequence`.
    std::function<asio::awaitable<Result<void>>()> sequence = [app, options = std::move(options)]() mutable {
        return connect_sequence(app, std::move(options));
    };
    co_return co_await process->connecting.run(std::move(sequence));
}

asio::awaitable<Result<void>> shutdown_worker(state::AppHandle app) {
    // The current session's stop is fired first, so the session ends even if the network steps
    // below fail.
    if (auto stop = begin_shutdown(app)) stop->fire();

    auto token = co_await auth::valid_access_token(app);
    if (!token) co_return std::unexpected(token.error());
    auto config = state::load_config(app.paths());
    if (!config) co_return std::unexpected(config.error());

    // The service is told only when a login token is available. Without one, the disconnect stays
    // local.
    if (*token) {
        auto machine_id = require_machine_id(*config);
        if (!machine_id) co_return std::unexpected(machine_id.error());
        // The body has the form {"connected":false,"machineId":"<id>"}.
        std::string body = json::dump_compact(json::Value{{"connected", false}, {"machineId", *machine_id}});
        auto request = http::Request::json("PATCH", auth::trim_base_url(config->api_url) + "/servers/me", std::move(body));
        request.bearer(std::move(**token)).header("x-ravo-machine-id", *machine_id);
        // The notice is a courtesy: whatever happens to it, the PC is
        // disconnected locally.
        (void)co_await app.state().client().send(std::move(request));
    }

    // Auto-reconnect is turned off after the shutdown has counted itself. A connect that reads the
    // counter while saving either sees this shutdown or is overwritten by this save.
    auto saved = state::update_config(app.paths(), [](state::AppConfig& current) -> Result<void> {
        current.server_auto_reconnect = false;
        return {};
    });
    if (!saved) co_return std::unexpected(saved.error());

    // The idle active job is cleared before the status becomes "disconnected", then the change is
    // logged.
    clear_idle_active_job(app);
    state::set_worker_status(app, state::WorkerConnectionStatus::disconnected);
    state::push_log(app, "Worker disconnected");
    co_return Result<void>{};
}

// A disconnect goes through exactly the same steps as a shutdown.
asio::awaitable<Result<void>> disconnect_worker(state::AppHandle app) { co_return co_await shutdown_worker(app); }

}  // namespace ravo::worker
