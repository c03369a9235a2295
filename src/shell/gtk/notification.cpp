/*
 * Shows libnotify desktop notifications once the library has been initialised with the application
 * name.
 */
#include "shell/gtk/notification.h"

#include <string>

#include <libnotify/notify.h>

namespace ravo::shell {

void init_notifications(const char* app_name) {
    // A repeated call leaves the first initialisation in place.
    if (!notify_is_initted()) notify_init(app_name);
}

Result<void> show_desktop_notification(std::string_view title, std::string_view body) {
    if (!notify_is_initted()) return fail(ErrorKind::shell, "notifications are not enabled");
    std::string t(title), b(body);
    NotifyNotification* notification = notify_notification_new(t.c_str(), b.c_str(), nullptr);
    GError* error = nullptr;
    // The result of the show call alone decides success. The notification object is released right
    // after it, and the error text is copied before the error is freed.
    gboolean shown = notify_notification_show(notification, &error);
    g_object_unref(notification);
    if (!shown) {
        std::string message = error ? error->message : "notification not shown";
        g_clear_error(&error);
        return fail(ErrorKind::shell, message);
    }
    return {};
}

}  // namespace ravo::shell
