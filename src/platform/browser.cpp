#include "platform/browser.h"

#include <mutex>

#include "support/url.h"

namespace ravo::platform {
namespace {

std::mutex installed_mutex;
std::shared_ptr<Browser> installed;

}  // namespace

Result<void> Browser::open_url(std::string_view url) {
    // Only web pages go to the browser: the desktop's handlers would run a
    // file: or other URL's target as a program or document.
    auto parsed = url::parse(url);
    if (!parsed || (parsed->scheme != "https" && parsed->scheme != "http"))
        return fail(ErrorKind::io, "not an http or https URL: " + std::string(url));
    return open_url_impl(url);
}

Result<void> Browser::open_folder(const std::filesystem::path& folder) {
    if (folder.empty()) return fail(ErrorKind::io, "no folder to open");
    return open_folder_impl(folder);
}

std::shared_ptr<Browser> browser() {
    std::lock_guard lock(installed_mutex);
    if (!installed) installed = make_system_browser();
    return installed;
}

void set_browser(std::shared_ptr<Browser> replacement) {
    std::lock_guard lock(installed_mutex);
    installed = std::move(replacement);
}

}  // namespace ravo::platform
