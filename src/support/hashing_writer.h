#pragma once

// A file written front to back and hashed on the way, both on a thread of
// its own, so that a download's receiving thread (the curl thread) only
// copies each piece into a buffer. Memory stays bounded whatever the size:
// three buffers of 128 KiB, and the caller waits while all of them are
// queued. On Linux the thread also starts the disk's writing of what it has
// written every 8 MiB, so that the sync at the end finds little left.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "support/digest.h"
#include "support/file_access.h"
#include "support/result.h"

namespace ravo::digest {

class HashingWriter {
public:
    // Creates the file or empties it. Failure is an `io` error.
    static Result<std::unique_ptr<HashingWriter>> create(const std::filesystem::path& path, Algorithm algorithm);

    // Stops the thread once its current step is done and closes the file,
    // unsynced; whatever was not written yet is dropped.
    ~HashingWriter();
    HashingWriter(const HashingWriter&) = delete;
    HashingWriter& operator=(const HashingWriter&) = delete;

    // Hands bytes over; waits only while every buffer is queued. False once
    // the thread has failed (finish() tells why). One thread at a time.
    bool write(std::span<const std::byte> bytes);

    // The failure that stopped the thread so far, if one did.
    std::optional<AppError> failure();

    // Waits until every byte handed over is in the file and the digest,
    // syncs the file to the disk and closes it. The digest in lower-case
    // hex, or the first failure of a write, the sync or the close. Once.
    Result<std::string> finish();

private:
    HashingWriter(files::OutputFile file, Algorithm algorithm);
    void run();
    // Under the mutex: queues the buffer being filled, if it holds anything.
    void queue_current();

    struct Buffer {
        std::unique_ptr<std::byte[]> bytes;
        std::size_t size = 0;
    };

    files::OutputFile file_;
    Hasher hasher_;
    std::uint64_t written_ = 0;         // the thread's
    std::uint64_t writeback_from_ = 0;  // the thread's

    std::mutex mutex_;
    std::condition_variable queued_;  // the thread waits for work
    std::condition_variable freed_;   // the writer waits for a buffer
    std::vector<Buffer> free_;
    std::deque<Buffer> full_;
    Buffer current_;  // the writer's, outside the lists
    std::optional<AppError> error_;
    bool finishing_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace ravo::digest
