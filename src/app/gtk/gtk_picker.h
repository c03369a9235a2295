#pragma once

#include <memory>

#include "platform/picker.h"

namespace ravo::app {

// The pickers as modal GtkFileChooserDialogs. Install it with
// platform::set_picker once GTK is initialised; picks must come from the GTK
// main thread (the synchronous commands run there).
std::shared_ptr<platform::Picker> make_gtk_picker();

}  // namespace ravo::app
