/*
 * Keeps the process-wide picker behind a mutex and creates the system picker on first use. It also
 * works out the folder a dialog should open in from a stored path.
 */
#include "platform/picker.h"

#include <mutex>
#include <system_error>

#include "support/file_access.h"
#include "support/text.h"

namespace ravo::platform {
namespace {

std::mutex installed_mutex;
std::shared_ptr<Picker> installed;

}  // namespace

Result<std::optional<std::string>> Picker::pick(PickerKind kind, std::string_view initial_dir) {
    return pick_impl(kind, initial_dir);
}

std::optional<std::filesystem::path> picker_initial_dir(std::string_view stored) {
    auto trimmed = text::trim(stored);
    if (trimmed.empty()) return std::nullopt;
    std::filesystem::path path = files::path_from_utf8(trimmed);
    std::error_code ec;
    // Given the error code, a missing or unreadable path counts as not a folder and nothing is
    // thrown.
    if (std::filesystem::is_directory(path, ec)) return path;
    // "a/b/" names b: drop trailing separators before taking the parent.
    while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    if (!path.has_relative_path()) return std::nullopt;  // a root has no parent
    return path.parent_path();
}

std::shared_ptr<Picker> picker() {
    std::lock_guard lock(installed_mutex);
    if (!installed) installed = make_system_picker();
    return installed;
}

void set_picker(std::shared_ptr<Picker> replacement) {
    std::lock_guard lock(installed_mutex);
    installed = std::move(replacement);
}

}  // namespace ravo::platform
