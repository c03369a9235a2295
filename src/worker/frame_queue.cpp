/*
 * Implements the outgoing side of a worker connection. Senders push frame texts, each with an
 * optional write notice, into a mutex-guarded FrameQueue, and the connection's write loop drains
 * it with pop. SessionOutbox turns events into "42/workers," frames and pushes them; its
 * destructor ends the queue. A WriteNotice runs its callback at most once: either with the real
 * write outcome, or with the closed-writer error when it is destroyed or overwritten still
 * unreported. close drops every queued frame, so each of their notices reports that error.
 */
#include "worker/frame_queue.h"

#include "worker/frames.h"

namespace ravo::worker {

namespace {

// The one error for a refused push and for any notice that goes unreported.
AppError writer_closed() { return AppError{ErrorKind::process, std::string(writer_closed_message)}; }

}  // namespace

WriteNotice& WriteNotice::operator=(WriteNotice&& other) noexcept {
    if (this != &other) {
        // The notice being overwritten still holds a callback, so it reports the closed-writer
        // error before taking the other's, and the replaced callback is never lost unheard.
        if (written_) report(std::unexpected(writer_closed()));
        written_ = std::exchange(other.written_, nullptr);
    }
    return *this;
}

WriteNotice::~WriteNotice() {
    if (written_) report(std::unexpected(writer_closed()));
}

void WriteNotice::report(Result<void> written) {
    // The callback is taken out before it runs, so a second report, or the destructor afterwards,
    // finds nothing to call, even if the callback itself touches this notice.
    auto callback = std::exchange(written_, nullptr);
    if (callback) callback(std::move(written));
}

Result<void> FrameQueue::push(std::string frame, WriteNotice notice) {
    {
        std::lock_guard lock(mutex_);
        // On refusal the frame and its notice are destroyed when this returns, so that notice also
        // reports the closed-writer error, besides this returned one.
        if (closed_) return std::unexpected(writer_closed());
        frames_.push_back(Frame{std::move(frame), std::move(notice)});
    }
    // notify takes the same non-recursive mutex to copy the wake callback, so it must run after
    // the lock above is released.
    notify();
    return {};
}

std::optional<FrameQueue::Frame> FrameQueue::pop() {
    std::lock_guard lock(mutex_);
    // None means closed or empty; the caller tells waiting from finishing with is_closed and
    // is_ended.
    if (closed_ || frames_.empty()) return std::nullopt;
    Frame frame = std::move(frames_.front());
    frames_.pop_front();
    return frame;
}

void FrameQueue::close() {
    std::deque<Frame> dropped;  // their notices report outside the lock
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        // Swapping moves the frames out under the lock; clearing them below destroys their
        // notices, whose closed-writer callbacks then run without the lock held and may call back
        // into the queue without deadlocking.
        dropped.swap(frames_);
    }
    dropped.clear();
    // Wakes the write loop so it sees the queue closed.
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
        // The callback is copied under the lock and called outside it, so set_wake may replace it
        // meanwhile and the callback may itself push or query the queue.
        wake = wake_;
    }
    if (wake) wake();
}

Result<void> SessionOutbox::send_event(std::string_view event, const std::optional<json::Value>& payload) {
    return send_frame(event_frame(event, payload));
}

namespace {

// The payload of an event given as JSON text; an empty text or "null" is none.
Result<std::optional<json::Value>> event_payload(const std::string& payload_json) {
    if (payload_json.empty() || payload_json == "null") return std::optional<json::Value>();
    auto value = json::parse_any(payload_json);
    if (!value) return std::unexpected(value.error());
    return std::optional<json::Value>(std::move(*value));
}

}  // namespace

Result<void> SessionOutbox::send(std::string event, std::string payload_json) {
    auto payload = event_payload(payload_json);
    if (!payload) return std::unexpected(payload.error());
    return send_event(event, *payload);
}

void SessionOutbox::deliver(std::string event, std::string payload_json, Written written) {
    auto payload = event_payload(payload_json);
    // A payload that is not JSON goes straight to the callback as the json error; nothing is
    // queued.
    if (!payload) return written(std::unexpected(payload.error()));
    // A refused push drops the notice, which reports the closed writer.
    (void)queue_->push(event_frame(event, *payload), WriteNotice(std::move(written)));
}

bool SessionOutbox::is_closed() const { return queue_->is_closed(); }

Result<void> emit_worker_ready(SessionOutbox& outbox) { return outbox.send_event("worker:ready", std::nullopt); }

Result<void> emit_worker_error(SessionOutbox& outbox, std::string_view job_id, std::string_view attempt_id,
                               std::string_view error) {
    json::Value payload = {{"attemptId", attempt_id}, {"error", error}, {"jobId", job_id}};
    return outbox.send_event("worker:error", payload);
}

}  // namespace ravo::worker
