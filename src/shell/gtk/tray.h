#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "shell/window.h"
#include "support/result.h"

namespace ravo::shell {

// A tray icon with a menu (Ayatana AppIndicator). Without a tray host the
// icon is simply not shown; creating it still succeeds. Main thread only.
class Tray {
public:
    virtual ~Tray() = default;
};

Result<std::unique_ptr<Tray>> make_tray(const TraySpec& spec, std::function<void(std::string_view id)> on_menu);

}  // namespace ravo::shell
