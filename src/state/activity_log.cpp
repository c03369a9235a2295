#include "state/activity_log.h"

#include "state/snapshot.h"
#include "support/files.h"
#include "support/json.h"
#include "support/time.h"

namespace ravo::state {

namespace {
constexpr std::size_t max_log_lines = 300;
}

void push_log(const AppHandle& app, std::string_view message) {
    std::string line = time::now_rfc3339_seconds() + " " + std::string(message);
    const AppPaths& paths = app.paths();
    app.state().with_runtime([&](RuntimeData& runtime) {
        runtime.logs.push_back(line);
        if (runtime.logs.size() > max_log_lines)
            runtime.logs.erase(runtime.logs.begin(), runtime.logs.end() - max_log_lines);
        // Appended under the lock, so the file's order is the list's order.
        // Failures only cost the file its line; the UI still gets it.
        (void)files::create_dirs(paths.logs_dir);
        (void)files::append(paths.logs_dir / "latest.log", line + "\n");
    });
    app.emit("log", json::dump_compact(json::Ordered(line)));
    emit_state(app);
}

}  // namespace ravo::state
