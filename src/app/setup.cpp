#include "app/setup.h"

#include "app/hooks.h"

namespace ravo::app {

shell::TraySpec tray_spec(std::optional<shell::RgbaImage> icon) {
    shell::TraySpec spec;
    spec.id = "ravo-tray";
    spec.tooltip = "Ravo Desktop Client";
    spec.menu = {
        {"open", "Open Ravo"},
        {"start_watcher", "Start Auto Renderer"},
        {"stop_watcher", "Stop Auto Renderer"},
        {"quit", "Quit"},
    };
    spec.menu_on_left_click = true;
    spec.icon = icon;
    return spec;
}

Result<void> setup_app(const state::AppHandle& app, shell::ShellHandle& shell, std::optional<shell::RgbaImage> icon) {
    // The handler outlives this call: it holds its own copy of the handle.
    auto created = shell.create_tray(tray_spec(icon), [app, &shell](std::string_view id) {
        handle_tray_menu_event(app, shell, id);
    });
    if (!created) return created;
    spawn_startup_sync(app);
    return {};
}

void handle_tray_menu_event(const state::AppHandle& app, shell::ShellHandle& shell, std::string_view id) {
    if (id == "open") {
        if (shell::Window* window = shell.window("main")) {
            // Both steps are tried; their errors are of no use to anyone here.
            (void)window->show();
            (void)window->set_focus();
        }
    } else if (id == "start_watcher") {
        spawn_tray_start_watcher(app);
    } else if (id == "stop_watcher") {
        (void)stop_replay_watcher(app);
    } else if (id == "quit") {
        (void)stop_replay_watcher(app);
        shell.exit(0);
    }
}

}  // namespace ravo::app
