#include "worker/frame_queue.h"

#include "worker/frames.h"

namespace ravo::worker {

Result<void> FrameQueue::push(std::string frame) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return fail(ErrorKind::process, std::string(writer_closed_message));
        frames_.push_back(std::move(frame));
    }
    notify();
    return {};
}

std::optional<std::string> FrameQueue::pop() {
    std::lock_guard lock(mutex_);
    if (closed_ || frames_.empty()) return std::nullopt;
    std::string frame = std::move(frames_.front());
    frames_.pop_front();
    return frame;
}

void FrameQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        frames_.clear();
    }
    notify();
}

void FrameQueue::end() {
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    notify();
}

bool FrameQueue::is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

bool FrameQueue::is_ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

void FrameQueue::set_wake(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
}

void FrameQueue::notify() {
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        wake = wake_;
    }
    if (wake) wake();
}

Result<void> SessionOutbox::send_event(std::string_view event, const std::optional<json::Value>& payload) {
    return send_frame(event_frame(event, payload));
}

Result<void> SessionOutbox::send(std::string event, std::string payload_json) {
    std::optional<json::Value> payload;
    if (!payload_json.empty() && payload_json != "null") {
        auto value = json::parse_any(payload_json);
        if (!value) return std::unexpected(value.error());
        payload = std::move(*value);
    }
    return send_event(event, payload);
}

bool SessionOutbox::is_closed() const { return queue_->is_closed(); }

Result<void> emit_worker_ready(SessionOutbox& outbox) { return outbox.send_event("worker:ready", std::nullopt); }

Result<void> emit_worker_error(SessionOutbox& outbox, std::string_view job_id, std::string_view attempt_id,
                               std::string_view error) {
    json::Value payload = {{"attemptId", attempt_id}, {"error", error}, {"jobId", job_id}};
    return outbox.send_event("worker:error", payload);
}

}  // namespace ravo::worker
