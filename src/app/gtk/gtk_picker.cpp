/*
 * Provides the GTK implementation of the platform picker. Each pick builds a modal file chooser
 * dialog, runs it to completion on the calling thread, and returns the chosen path or none.
 * install_shell_pickers makes it the picker used by the commands.
 */
#include "app/gtk/gtk_picker.h"

#include <gtk/gtk.h>

#include "support/files.h"

namespace ravo::app {
namespace {

class GtkPicker final : public platform::Picker {
protected:
    Result<std::optional<std::string>> pick_impl(platform::PickerKind kind, std::string_view initial_dir) override {
        const bool folder = kind == platform::PickerKind::osu_stable_folder;
        GtkWidget* dialog = gtk_file_chooser_dialog_new(
            folder ? "Select osu!stable root" : "Select renderer executable", nullptr,
            folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
            GTK_RESPONSE_CANCEL, folder ? "_Select" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
        if (!dialog) return fail(ErrorKind::process, "failed to open Windows picker dialog");
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        // Only local files are offered, so a filesystem path can be read back from the choice.
        gtk_file_chooser_set_local_only(chooser, TRUE);
        if (folder) {
            gtk_file_chooser_set_create_folders(chooser, FALSE);
        } else {
            GtkFileFilter* executables = gtk_file_filter_new();
            gtk_file_filter_set_name(executables, "Executable");
            gtk_file_filter_add_mime_type(executables, "application/x-executable");
            // Executables match by MIME type or by the .exe pattern, and the second filter lets
            // any file be chosen.
            gtk_file_filter_add_pattern(executables, "*.exe");
            gtk_file_chooser_add_filter(chooser, executables);
            GtkFileFilter* all = gtk_file_filter_new();
            gtk_file_filter_set_name(all, "All files");
            gtk_file_filter_add_pattern(all, "*");
            gtk_file_chooser_add_filter(chooser, all);
        }
        if (!initial_dir.empty()) gtk_file_chooser_set_current_folder(chooser, std::string(initial_dir).c_str());

        std::optional<std::string> chosen;
        // gtk_dialog_run blocks in a nested main loop until a response, so cancelling or closing
        // the window leaves chosen empty.
        if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
            if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
                chosen = files::path_text(std::filesystem::path(name));
                // The name is allocated by GTK and must be released with g_free after it has been
                // copied.
                g_free(name);
            }
        }
        gtk_widget_destroy(dialog);
        return chosen;
    }
};

}  // namespace

std::shared_ptr<platform::Picker> make_gtk_picker() { return std::make_shared<GtkPicker>(); }

}  // namespace ravo::app

#include "app/shell_pickers.h"

namespace ravo::app {

void install_shell_pickers() { platform::set_picker(make_gtk_picker()); }

}  // namespace ravo::app
