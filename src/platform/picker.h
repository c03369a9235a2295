#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace ravo::platform {

enum class PickerKind : std::uint8_t {
    osu_stable_folder,  // a folder: the osu!stable root
    renderer_file,      // a file: the renderer executable
};

// The modal file and folder dialogs. Blocks the calling thread, which must
// be the main thread, until the user closes the dialog.
class Picker {
public:
    virtual ~Picker() = default;

    // The chosen path as text, none when the dialog was cancelled, or a
    // `process` error "failed to open Windows picker dialog[: detail]".
    // `initial_dir` empty: wherever the dialog opens by default.
    Result<std::optional<std::string>> pick(PickerKind kind, std::string_view initial_dir);

protected:
    virtual Result<std::optional<std::string>> pick_impl(PickerKind kind, std::string_view initial_dir) = 0;
};

// The folder a picker should open in for a stored path: the trimmed path
// when it names an existing folder, else its parent (existing or not);
// none for a blank text or a path without a parent. A bare name gives an
// empty parent, which the pickers treat as no initial folder.
std::optional<std::filesystem::path> picker_initial_dir(std::string_view stored);

// The OS's own dialogs. On Linux the dialogs belong to the desktop shell,
// which installs them at start-up; before that every pick fails.
std::shared_ptr<Picker> make_system_picker();

std::shared_ptr<Picker> picker();
// Installs `replacement` process-wide; null restores the system's.
void set_picker(std::shared_ptr<Picker> replacement);

}  // namespace ravo::platform
