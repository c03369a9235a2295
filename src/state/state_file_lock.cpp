#include "state/state_file_lock.h"

#include <string>
#include <system_error>

namespace ravo::state {

Result<StateFileLock::Held> StateFileLock::hold(const std::filesystem::path& state_file) {
    mutex_.lock();
    if (depth_ == 0) {
        const std::filesystem::path dir = state_file.parent_path();
        Result<platform::FileLock> lock = [&]() -> Result<platform::FileLock> {
            // Not files::create_dirs: a test's injected file failures count
            // the steps of the state file's own load and save.
            std::error_code ec;
            std::filesystem::create_directories(dir, ec);
            if (ec) return std::unexpected(io_error(ec.value()));
            return platform::FileLock::acquire(dir / ("." + state_file.filename().string() + ".lock"));
        }();
        if (!lock) {
            mutex_.unlock();
            return std::unexpected(lock.error());
        }
        file_lock_.emplace(std::move(*lock));
    }
    ++depth_;
    return Held(*this);
}

void StateFileLock::release() {
    if (--depth_ == 0) file_lock_.reset();
    mutex_.unlock();
}

}  // namespace ravo::state
