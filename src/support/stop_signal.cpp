/*
 * Implements the one-shot signal as a mutex-guarded flag and callback list shared by a Sender and
 * its Receivers. Firing sets the flag once and runs the callbacks taken out under the lock. A
 * callback registered after firing runs at once on the registering thread.
 */
#include "support/stop_signal.h"

namespace ravo {

void StopSignal::Shared::fire() {
    std::vector<std::function<void()>> run;
    {
        std::lock_guard lock(mutex);
        if (fired) return;
        fired = true;
        // Callbacks run after the lock is released, so one may call stopped() or on_stop() without
        // deadlocking.
        run.swap(callbacks);
    }
    for (auto& callback : run) callback();
}

bool StopSignal::Receiver::stopped() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->fired;
}

void StopSignal::Receiver::on_stop(std::function<void()> callback) const {
    {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->fired) {
            shared_->callbacks.push_back(std::move(callback));
            return;
        }
    }
    callback();
}

StopSignal::Sender& StopSignal::Sender::operator=(Sender&& other) noexcept {
    if (this != &other) {
        fire();
        shared_ = std::move(other.shared_);
    }
    return *this;
}

StopSignal::Sender::~Sender() { fire(); }

void StopSignal::Sender::fire() {
    if (shared_) shared_->fire();
}

std::pair<StopSignal::Sender, StopSignal::Receiver> StopSignal::make() {
    auto shared = std::make_shared<Shared>();
    return {Sender(shared), Receiver(shared)};
}

}  // namespace ravo
