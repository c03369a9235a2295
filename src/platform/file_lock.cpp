// What both OSes share; acquire and release are the OS work, in linux/ and windows/.
#include "platform/file_lock.h"

#include <utility>

namespace ravo::platform {

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        handle_ = std::move(other.handle_);
    }
    return *this;
}

FileLock::~FileLock() { release(); }

}  // namespace ravo::platform
