#include "platform/picker.h"

namespace ravo::platform {
namespace {

// Until the desktop shell installs its GTK dialogs (set_picker), there is
// no window to show a dialog for.
class NoPicker final : public Picker {
protected:
    Result<std::optional<std::string>> pick_impl(PickerKind, std::string_view) override {
        return fail(ErrorKind::process, "failed to open Windows picker dialog: no file chooser is available");
    }
};

}  // namespace

std::shared_ptr<Picker> make_system_picker() { return std::make_shared<NoPicker>(); }

}  // namespace ravo::platform
