#pragma once

#include <string_view>

#include "support/result.h"

namespace ravo::shell {

// Desktop notifications (libnotify). Without a notification service the
// show fails with a `shell` error and nothing else happens. Main thread.
void init_notifications(const char* app_name);
Result<void> show_desktop_notification(std::string_view title, std::string_view body);

}  // namespace ravo::shell
