#pragma once

// Which files of the replay folder count as replays, and the key under which
// the scan loop remembers a replay as seen.

#include <filesystem>
#include <string>
#include <vector>

#include "support/result.h"

namespace ravo::watcher {

// An existing regular file (links followed; a path whose metadata cannot be
// read is not one) whose extension is "osr" in any ASCII case.
bool is_replay_file(const std::filesystem::path& path);

// The replays directly inside `dir`, sorted by path. A folder that cannot
// be opened or an entry that cannot be read is an `io` error; nothing of a
// partial listing is returned.
Result<std::vector<std::filesystem::path>> list_replay_files(const std::filesystem::path& dir);

// The path's display text with ASCII A-Z lower-cased, nothing else changed.
std::string lowercase_path_key(const std::filesystem::path& path);

}  // namespace ravo::watcher
