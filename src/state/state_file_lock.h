#pragma once

// Internal to state: the one lock under which a state file (config.json,
// history.json) is loaded, changed and saved.

#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/file_lock.h"
#include "support/result.h"

namespace ravo::state {

// Serialises the load-change-save of one kind of state file across the
// threads of this process (a recursive mutex) and across processes, such as
// two instances of the client on one profile (a lock file beside the state
// file). Re-entrant on one thread, as a load inside an update may save:
// only the outermost hold takes the lock file, and nested holds name the
// same file. A hold is released when it goes, on the thread that took it.
class StateFileLock {
public:
    class Held {
    public:
        Held(Held&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Held& operator=(Held&&) = delete;
        ~Held() {
            if (owner_) owner_->release();
        }

    private:
        friend class StateFileLock;
        explicit Held(StateFileLock& owner) : owner_(&owner) {}
        StateFileLock* owner_;
    };

    // Waits for this process's other holders, then for other processes'.
    // The lock file is `state_file`'s name with a leading "." and ".lock"
    // after it; it and its folder are created when missing. Failure: the
    // `io` error of the folder or the lock file, and nothing is held.
    Result<Held> hold(const std::filesystem::path& state_file);

private:
    void release();

    std::recursive_mutex mutex_;
    int depth_ = 0;                               // guarded by mutex_
    std::optional<platform::FileLock> file_lock_;  // held while depth_ > 0
};

}  // namespace ravo::state
