#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "render/outbox.h"
#include "support/json.h"
#include "support/result.h"

namespace ravo::worker {

// Tells a frame's sender whether it was written: `report` runs the callback
// once; dropped unreported (a frame that never reached the socket, a write
// loop torn down mid-write), it reports "worker socket writer is closed".
class WriteNotice {
public:
    WriteNotice() = default;
    explicit WriteNotice(render::Outbox::Written written) : written_(std::move(written)) {}
    WriteNotice(WriteNotice&& other) noexcept : written_(std::exchange(other.written_, nullptr)) {}
    WriteNotice& operator=(WriteNotice&& other) noexcept;
    WriteNotice(const WriteNotice&) = delete;
    WriteNotice& operator=(const WriteNotice&) = delete;
    ~WriteNotice();
    void report(Result<void> written);

private:
    render::Outbox::Written written_;
};

// The unbounded queue of one connection's outgoing frame texts. Any thread
// pushes; the connection's write loop pops. `wake` is called (outside the
// lock) after every push and at the end, so the write loop can resume; the
// write loop installs it before it first waits.
class FrameQueue {
public:
    struct Frame {
        std::string text;
        WriteNotice notice;  // the write loop reports the write's outcome
    };

    // Fails with the `process` error "worker socket writer is closed" once
    // the queue is closed; the frame is then dropped (and `notice` with it).
    Result<void> push(std::string frame, WriteNotice notice = {});
    std::optional<Frame> pop();
    // No more frames will be taken; those still queued are dropped, their
    // notices told they were never written.
    void close();
    // Every sender has gone: the write loop ends once the queue is empty.
    void end();
    bool is_closed() const;
    bool is_ended() const;
    void set_wake(std::function<void()> wake);

private:
    void notify();
    mutable std::mutex mutex_;
    std::deque<Frame> frames_;
    bool closed_ = false;
    bool ended_ = false;
    std::function<void()> wake_;
};

// The sending end of a session's queue, shared (shared_ptr) by the session
// and its job tasks; when the last holder lets go, the queue ends.
// Thread-safe; never blocks.
class SessionOutbox final : public render::Outbox {
public:
    explicit SessionOutbox(std::shared_ptr<FrameQueue> queue) : queue_(std::move(queue)) {}
    ~SessionOutbox() override { queue_->end(); }

    Result<void> send_frame(std::string frame) { return queue_->push(std::move(frame)); }
    // "42/workers,[event,payload]"; an empty payload text or "null" sends
    // [event] alone. A payload that is not JSON is refused (`json` error).
    Result<void> send_event(std::string_view event, const std::optional<json::Value>& payload);
    Result<void> send(std::string event, std::string payload_json) override;
    // `written` runs once the frame was written to the socket, or with the
    // closed-writer error when it never will be.
    void deliver(std::string event, std::string payload_json, Written written) override;
    bool is_closed() const override;

private:
    std::shared_ptr<FrameQueue> queue_;
};

// The five client events; each returns the queue's result.
Result<void> emit_worker_ready(SessionOutbox& outbox);
Result<void> emit_worker_error(SessionOutbox& outbox, std::string_view job_id, std::string_view attempt_id,
                               std::string_view error);

}  // namespace ravo::worker
