#include "app/hooks.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "support/runtime.h"
#include "watcher/watcher.h"
#include "worker/startup_sync.h"

namespace ravo::app {

// Hook points: the setup hook and the tray call only these. Each body is
// the owning component's entry point (start-up synchronisation, replay
// watcher); without that component there is nothing to start or stop.

void spawn_startup_sync(const state::AppHandle& app) {
    if (!app.runtime()) return;
    boost::asio::co_spawn(app.runtime()->context(), worker::startup_sync(app), boost::asio::detached);
}

void spawn_tray_start_watcher(const state::AppHandle& app) {
    if (!app.runtime()) return;
    boost::asio::co_spawn(app.runtime()->context(), watcher::tray_start_watcher_task(app), boost::asio::detached);
}

Result<void> stop_replay_watcher(const state::AppHandle& app) {
    watcher::stop_replay_watcher(app);
    return {};
}

}  // namespace ravo::app
