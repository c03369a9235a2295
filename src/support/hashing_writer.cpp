/*
 * Writes a file and hashes it on a background thread while the caller's thread only copies bytes
 * into one of three fixed buffers. Full buffers travel through `full_` to run(), which writes each
 * one, feeds the hasher and returns it to `free_`. The mutex guards the lists and flags; `queued_`
 * wakes the thread and `freed_` wakes the caller. The first write failure is stored in `error_`
 * and ends the thread. finish() queues the partial buffer, sets `finishing_`, joins, then syncs,
 * closes and returns the digest.
 */
#include "support/hashing_writer.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace ravo::digest {
namespace {

constexpr std::size_t buffer_bytes = 128 * 1024;
// Three: one being filled, one being written and hashed, one queued.
constexpr std::size_t buffer_count = 3;
// 8 MiB; with 128 KiB buffers that is one writeback call per 64 buffers.
constexpr std::uint64_t writeback_step = 8ull << 20;

}  // namespace

Result<std::unique_ptr<HashingWriter>> HashingWriter::create(const std::filesystem::path& path, Algorithm algorithm) {
    auto file = files::OutputFile::create(path);
    if (!file) return std::unexpected(file.error());
    std::unique_ptr<HashingWriter> writer(new HashingWriter(std::move(*file), algorithm));
    // Started only after the object is fully built; the raw pointer stays valid because the
    // destructor and finish() join the thread before the object can go away.
    writer->thread_ = std::thread([raw = writer.get()] { raw->run(); });
    return writer;
}

HashingWriter::HashingWriter(files::OutputFile file, Algorithm algorithm) : file_(std::move(file)), hasher_(algorithm) {
    // Not zero-filled: a page is touched only when bytes arrive for it.
    for (std::size_t i = 0; i < buffer_count; ++i)
        free_.push_back(Buffer{std::unique_ptr<std::byte[]>(new std::byte[buffer_bytes])});
}

HashingWriter::~HashingWriter() {
    {
        std::lock_guard lock(mutex_);
        // run() checks `stopping_` before `full_`, so queued buffers are dropped rather than
        // written.
        stopping_ = true;
    }
    queued_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void HashingWriter::queue_current() {
    // An absent or empty buffer is not queued, so finish() with nothing pending adds no work.
    if (current_.bytes && current_.size > 0) {
        full_.push_back(std::move(current_));
        current_ = Buffer{};
        queued_.notify_one();
    }
}

bool HashingWriter::write(std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        if (!current_.bytes) {
            std::unique_lock lock(mutex_);
            // Woken by run() returning a buffer, or by its failure, which would otherwise leave
            // the caller waiting forever.
            freed_.wait(lock, [&] { return !free_.empty() || error_; });
            if (error_) return false;
            current_ = std::move(free_.back());
            free_.pop_back();
            current_.size = 0;
        }
        // For example, a 200 KiB write into an empty buffer copies 128 KiB, queues it, then puts
        // the remaining 72 KiB in a fresh buffer that stays current.
        const auto n = std::min(bytes.size(), buffer_bytes - current_.size);
        std::memcpy(current_.bytes.get() + current_.size, bytes.data(), n);
        current_.size += n;
        bytes = bytes.subspan(n);
        // Only a full buffer is queued here; a partial one waits for more bytes or for finish().
        if (current_.size == buffer_bytes) {
            std::lock_guard lock(mutex_);
            if (error_) return false;
            queue_current();
        }
    }
    return true;
}

void HashingWriter::run() {
    for (;;) {
        Buffer buffer;
        {
            std::unique_lock lock(mutex_);
            queued_.wait(lock, [&] { return stopping_ || !full_.empty() || finishing_; });
            if (stopping_ || full_.empty()) return;  // stopped, or finished with everything written
            buffer = std::move(full_.front());
            full_.pop_front();
        }
        const std::span<const std::byte> bytes(buffer.bytes.get(), buffer.size);
        // Written outside the lock, so the caller can keep filling other buffers meanwhile.
        if (auto wrote = file_.write(bytes.data(), bytes.size()); !wrote) {
            std::lock_guard lock(mutex_);
            error_ = wrote.error();
            freed_.notify_all();
            return;
        }
        hasher_.update(bytes);
        written_ += bytes.size();
        if (written_ - writeback_from_ >= writeback_step) {
            file_.start_writeback(writeback_from_, written_ - writeback_from_);
            // For example, once 8 MiB is written, writeback starts for [0, 8 MiB) and the next
            // starts at 16 MiB.
            writeback_from_ = written_;
        }
        std::lock_guard lock(mutex_);
        free_.push_back(std::move(buffer));
        freed_.notify_one();
    }
}

std::optional<AppError> HashingWriter::failure() {
    std::lock_guard lock(mutex_);
    return error_;
}

Result<std::string> HashingWriter::finish() {
    {
        std::lock_guard lock(mutex_);
        // After a failure the partial buffer is not queued; its bytes could never be written.
        if (!error_) queue_current();
        finishing_ = true;
    }
    queued_.notify_one();
    // After the join `error_` is read without the lock, since no other thread touches it any more.
    thread_.join();
    if (error_) return std::unexpected(*error_);
    if (auto synced = file_.sync(); !synced) return std::unexpected(synced.error());
    if (auto closed = file_.close(); !closed) return std::unexpected(closed.error());
    return hasher_.finish_hex();
}

}  // namespace ravo::digest
