/*
 * Builds the GTK tray: make_tray turns each spec menu entry into a GTK menu item whose "activate"
 * signal calls the shared callback with that entry's id, writes the optional icon to a PNG file
 * and creates an AppIndicator over the menu. The returned IndicatorTray takes ownership of the
 * indicator, the menu, the callback and every MenuEntry. The signal handlers point into those
 * objects, so they stay valid exactly as long as the tray exists.
 */
#include "shell/gtk/tray.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "platform/temp_dir.h"

namespace ravo::shell {
namespace {

// Signal user data for one menu item; handler points at the single callback the tray owns, shared
// by all entries.
struct MenuEntry {
    std::string id;
    std::function<void(std::string_view)>* handler;
};

class IndicatorTray final : public Tray {
public:
    IndicatorTray(AppIndicator* indicator, GtkWidget* menu,
                  std::unique_ptr<std::function<void(std::string_view)>> handler,
                  std::vector<std::unique_ptr<MenuEntry>> entries)
        : indicator_(indicator), menu_(menu), handler_(std::move(handler)), entries_(std::move(entries)) {}
    ~IndicatorTray() override {
        g_object_unref(indicator_);
        // Destroying the widget and then dropping the reference taken by g_object_ref_sink in
        // make_tray releases the menu.
        gtk_widget_destroy(menu_);
        g_object_unref(menu_);
    }

private:
    AppIndicator* indicator_;
    GtkWidget* menu_;
    std::unique_ptr<std::function<void(std::string_view)>> handler_;
    std::vector<std::unique_ptr<MenuEntry>> entries_;
};

// AppIndicator takes icons by file, so the pixels go to a PNG in the
// user's private temporary folder (written aside, then renamed, so a second
// instance never reads a half-written file).
Result<std::string> write_icon_file(const RgbaImage& icon) {
    auto dir = platform::user_temp_dir();
    if (!dir) return std::unexpected(dir.error());
    std::filesystem::path path = *dir / "ravo-tray-icon.png";
    // The process id in the temporary name keeps two running instances from writing the same
    // temporary file.
    std::filesystem::path tmp = *dir / fmt::format("ravo-tray-icon.{}.tmp", ::getpid());

    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    // Rowstride is width * 4 because each pixel is four 8-bit channels, e.g. a 16-pixel-wide icon
    // gives 64 bytes per row.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    g_bytes_unref(bytes);
    GError* error = nullptr;
    gboolean saved = gdk_pixbuf_save(pixbuf, tmp.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
        // Falls back to a generic text when the saver failed without setting a GError.
        std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        std::filesystem::remove(tmp);
        return fail(ErrorKind::shell, fmt::format("tray icon: {}", message));
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        std::filesystem::remove(tmp);
        return fail(ErrorKind::shell, fmt::format("tray icon: {}", ec.message()));
    }
    return path.string();
}

}  // namespace

Result<std::unique_ptr<Tray>> make_tray(const TraySpec& spec, std::function<void(std::string_view id)> on_menu) {
    auto handler = std::make_unique<std::function<void(std::string_view)>>(std::move(on_menu));
    GtkWidget* menu = gtk_menu_new();
    // Sinking the floating reference gives make_tray its own reference to the menu, which the
    // error paths and the tray's destructor release.
    g_object_ref_sink(menu);
    std::vector<std::unique_ptr<MenuEntry>> entries;
    for (const auto& item : spec.menu) {
        GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
        if (!widget) {
            gtk_widget_destroy(menu);
            g_object_unref(menu);
            return fail(ErrorKind::shell, fmt::format("tray menu item {} could not be created", item.id));
        }
        // Each entry is heap-allocated so its address, handed to GTK as signal data, stays fixed
        // while the vector grows.
        auto entry = std::make_unique<MenuEntry>(MenuEntry{item.id, handler.get()});
        // Unary plus turns the captureless lambda into a plain function pointer for G_CALLBACK.
        g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                             auto* e = static_cast<MenuEntry*>(data);
                             (*e->handler)(e->id);
                         }),
                         entry.get());
        entries.push_back(std::move(entry));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
        gtk_widget_show(widget);
    }

    std::string icon_path;
    if (spec.icon) {
        auto path = write_icon_file(*spec.icon);
        // A tray without a picture still works; the menu is what matters.
        if (path)
            icon_path = std::move(*path);
        else
            g_warning("%s", path.error().display().c_str());
    }

    // icon_path stays empty when the spec has no icon or writing it failed.
    AppIndicator* indicator =
        app_indicator_new(spec.id.c_str(), icon_path.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator) {
        gtk_widget_destroy(menu);
        g_object_unref(menu);
        return fail(ErrorKind::shell, "tray icon could not be created");
    }
    app_indicator_set_title(indicator, spec.tooltip.c_str());
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    // Moving the callback and entries into the tray keeps them alive for as long as the menu can
    // emit signals.
    return std::make_unique<IndicatorTray>(indicator, menu, std::move(handler), std::move(entries));
}

}  // namespace ravo::shell
