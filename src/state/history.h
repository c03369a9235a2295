#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "state/managed_state.h"
#include "support/json.h"
#include "support/result.h"

namespace ravo::state {

struct HistoryEntry {
    std::string id;
    std::string timestamp;
    std::string kind;
    std::string title;
    std::string detail;
    std::string status;
    std::optional<std::string> url;
};

// Largest history.json read; 100 real entries take tens of KB. Bigger is
// an `io` error.
inline constexpr std::uint64_t max_history_file_bytes = std::uint64_t{16} << 20;

HistoryEntry new_history_entry(std::string kind, std::string title, std::string detail, std::string status,
                               std::optional<std::string> url);
// Inserts at the front of history.json (newest 100 kept), then emit_state.
// Pushes are serialised process-wide; the file is replaced atomically. A
// file that does not parse is first renamed to
// history.json.unreadable-<time> and one activity-log line says so.
Result<void> push_history(const AppHandle& app, HistoryEntry entry);
// Newest first. Missing or unparsable file: empty list; unreadable: `io`.
Result<std::vector<HistoryEntry>> read_history(const AppPaths& paths);

}  // namespace ravo::state

template <>
struct ravo::json::Record<ravo::state::HistoryEntry> {
    using T = ravo::state::HistoryEntry;
    static constexpr std::string_view name = "HistoryEntry";
    static constexpr auto fields = std::make_tuple(
        json::required("id", &T::id), json::required("timestamp", &T::timestamp), json::required("kind", &T::kind),
        json::required("title", &T::title), json::required("detail", &T::detail), json::required("status", &T::status),
        json::optional("url", &T::url));
};
