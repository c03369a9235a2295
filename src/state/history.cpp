#include "state/history.h"

#include <system_error>

#include "state/activity_log.h"
#include "state/snapshot.h"
#include "state/state_file_lock.h"
#include "support/files.h"
#include "support/text.h"
#include "support/time.h"
#include "support/uuid.h"

namespace ravo::state {
namespace {

constexpr std::size_t max_entries = 100;

// Pushes read, insert and write as one step, so that two tasks pushing at
// the same time, in this process or in another instance, never lose an entry.
StateFileLock& history_lock() {
    static StateFileLock lock;
    return lock;
}

}  // namespace

HistoryEntry new_history_entry(std::string kind, std::string title, std::string detail, std::string status,
                               std::optional<std::string> url) {
    return HistoryEntry{uuid::v4(), time::now_rfc3339_seconds(), std::move(kind), std::move(title),
                        std::move(detail), std::move(status), std::move(url)};
}

namespace {

struct StoredHistory {
    std::vector<HistoryEntry> entries;
    // The file holds text that does not read as a history (blank text
    // holds nothing and does not count).
    bool unparsable = false;
};

Result<StoredHistory> read_stored_history(const AppPaths& paths) {
    std::error_code ec;
    auto status = std::filesystem::status(paths.history_file, ec);
    if (ec || !std::filesystem::exists(status)) return StoredHistory{};
    auto text = files::read_text(paths.history_file, max_history_file_bytes);
    if (!text) return std::unexpected(text.error());
    auto entries = json::parse<std::vector<HistoryEntry>>(*text);
    if (!entries) return StoredHistory{{}, !text::is_blank(*text)};
    return StoredHistory{std::move(*entries), false};
}

// Keeps an unparsable history.json as history.json.unreadable-<UTC time>
// (basic form, no colons, so the name is valid on every file system), with
// "-2", "-3" ... when that name is taken. Failure: `io` error, file untouched.
Result<std::filesystem::path> move_history_aside(const AppPaths& paths) {
    std::string stamp = time::now_rfc3339_seconds();
    std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });
    const std::string base = paths.history_file.filename().string() + ".unreadable-" + stamp;
    std::filesystem::path target = paths.history_file.parent_path() / base;
    std::error_code ec;
    for (int n = 2; std::filesystem::exists(std::filesystem::symlink_status(target, ec)); ++n)
        target = paths.history_file.parent_path() / (base + "-" + std::to_string(n));
    std::filesystem::rename(paths.history_file, target, ec);
    if (ec) return std::unexpected(io_error(ec));
    return target;
}

}  // namespace

Result<std::vector<HistoryEntry>> read_history(const AppPaths& paths) {
    auto stored = read_stored_history(paths);
    if (!stored) return std::unexpected(stored.error());
    return std::move(stored->entries);
}

Result<void> push_history(const AppHandle& app, HistoryEntry entry) {
    std::optional<std::filesystem::path> moved_aside;
    {
        const AppPaths& paths = app.paths();
        auto lock = history_lock().hold(paths.history_file);
        if (!lock) return std::unexpected(lock.error());
        auto stored = read_stored_history(paths);
        if (!stored) return std::unexpected(stored.error());
        // Reading it as empty is fine; writing over it would lose it.
        if (stored->unparsable) {
            auto moved = move_history_aside(paths);
            if (!moved) return std::unexpected(moved.error());
            moved_aside = std::move(*moved);
        }
        auto& entries = stored->entries;
        if (entry.id.empty()) entry.id = uuid::v4();
        entries.insert(entries.begin(), std::move(entry));
        if (entries.size() > max_entries) entries.resize(max_entries);
        if (auto r = files::create_dirs(paths.data_dir); !r) return r;
        if (auto r = files::write_atomic(paths.history_file, json::to_pretty(entries)); !r) return r;
    }
    if (moved_aside)
        push_log(app, "History file could not be read; kept it as " + files::path_text(moved_aside->filename()) +
                          " and started a new one");
    emit_state(app);
    return {};
}

}  // namespace ravo::state
