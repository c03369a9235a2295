#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "support/result.h"

namespace ravo::platform {

// Hands a URL to the user's default browser, or a folder to the file
// manager, without waiting for them. Never goes through a shell. Safe to
// call from any thread.
class Browser {
public:
    virtual ~Browser() = default;

    // Failure to start the handler is an `io` error with the system's text;
    // a URL whose scheme is not http or https is refused the same way.
    Result<void> open_url(std::string_view url);
    Result<void> open_folder(const std::filesystem::path& folder);

protected:
    virtual Result<void> open_url_impl(std::string_view url) = 0;
    virtual Result<void> open_folder_impl(const std::filesystem::path& folder) = 0;
};

// The OS's own implementation.
std::shared_ptr<Browser> make_system_browser();

// The browser every caller uses: the system's, unless one was installed
// (tests and tools install one that records or plays the browser's part).
std::shared_ptr<Browser> browser();
// Installs `replacement` process-wide; null restores the system's.
void set_browser(std::shared_ptr<Browser> replacement);

}  // namespace ravo::platform
