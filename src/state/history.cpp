#include "state/history.h"

#include <mutex>
#include <system_error>

#include "state/snapshot.h"
#include "support/files.h"
#include "support/time.h"
#include "support/uuid.h"

namespace ravo::state {
namespace {

constexpr std::size_t max_entries = 100;

// Pushes read, insert and write as one step, so that two tasks pushing at
// the same time never lose an entry.
std::mutex& history_mutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

HistoryEntry new_history_entry(std::string kind, std::string title, std::string detail, std::string status,
                               std::optional<std::string> url) {
    return HistoryEntry{uuid::v4(), time::now_rfc3339_seconds(), std::move(kind), std::move(title),
                        std::move(detail), std::move(status), std::move(url)};
}

Result<std::vector<HistoryEntry>> read_history(const AppPaths& paths) {
    std::error_code ec;
    auto status = std::filesystem::status(paths.history_file, ec);
    if (ec || !std::filesystem::exists(status)) return std::vector<HistoryEntry>{};
    auto text = files::read_text(paths.history_file);
    if (!text) return std::unexpected(text.error());
    auto entries = json::parse<std::vector<HistoryEntry>>(*text);
    if (!entries) return std::vector<HistoryEntry>{};
    return entries;
}

Result<void> push_history(const AppHandle& app, HistoryEntry entry) {
    {
        std::lock_guard lock(history_mutex());
        const AppPaths& paths = app.paths();
        auto entries = read_history(paths);
        if (!entries) return std::unexpected(entries.error());
        if (entry.id.empty()) entry.id = uuid::v4();
        entries->insert(entries->begin(), std::move(entry));
        if (entries->size() > max_entries) entries->resize(max_entries);
        if (auto r = files::create_dirs(paths.data_dir); !r) return r;
        if (auto r = files::write_atomic(paths.history_file, json::to_pretty(*entries)); !r) return r;
    }
    emit_state(app);
    return {};
}

}  // namespace ravo::state
