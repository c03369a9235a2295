#pragma once

#include <filesystem>

#include "support/file_access.h"
#include "support/result.h"

namespace ravo::platform {

// An exclusive lock on a file, respected by every process of this user that
// takes it the same way (Linux: flock; Windows: LockFileEx on the whole
// file). The system drops it when the holder ends, so a killed holder never
// blocks anyone. One lock per process and file at a time: a second acquire
// of the same file in one process waits for the first (or, on Windows,
// fails), so callers serialise their own threads first. Movable, not
// copyable; released when it goes.
class FileLock {
public:
    // Opens `path`, creating it empty when missing (it is never removed and
    // holds nothing), and waits until the lock is ours. Failure is an `io`
    // error with the system's text; a path that is no regular file is refused.
    static Result<FileLock> acquire(const std::filesystem::path& path);

    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

private:
    explicit FileLock(files::FileHandle handle) : handle_(std::move(handle)) {}
    void release();

    files::FileHandle handle_;
};

}  // namespace ravo::platform
