/*
 * Hands a callable to the default GLib main context, to be run once on the thread that owns that
 * context.
 */
#include "shell/gtk/main_thread.h"

#include <glib.h>

namespace ravo::shell {

void invoke_on_main(std::function<void()> fn) {
    // The callable lives on the heap, and the destroy notify frees it after its single run.
    auto* task = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace ravo::shell
