#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/result.h"

namespace ravo::platform {

// One notification: the paths of the watched folder that changed (created,
// written, renamed from or to, removed, attributes changed; the same path
// may come many times), or the watcher's error text, such as lost changes
// after an overflow or a folder that went away.
using DirChange = std::expected<std::vector<std::filesystem::path>, std::string>;
// Called on the watcher's own thread, one notification at a time: hand the
// paths over and return; never block, never destroy the watcher from here.
using DirChangeHandler = std::function<void(const DirChange&)>;

// The operating system's change notifications for one folder, not recursive
// (ReadDirectoryChangesW on Windows), read by a thread of its own that only
// calls the handler. The destructor wakes that thread, joins it and ends the
// watch; it never waits on the file system.
class DirWatcher {
public:
    virtual ~DirWatcher() = default;

    // Starts the watch; changes made after it returns are reported. Once per
    // watcher. A folder that cannot be opened or watched is an `io` error
    // with the system's text.
    virtual Result<void> watch(const std::filesystem::path& dir) = 0;
};

// Failure to set the watcher up (before any folder is named) is an `io`
// error with the system's text.
Result<std::unique_ptr<DirWatcher>> make_dir_watcher(DirChangeHandler handler);

}  // namespace ravo::platform
