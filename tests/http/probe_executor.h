#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/require.hpp>

namespace ravo::test {

// Watches what other threads do with a caller's executor. A test runs an
// io_context on one thread of its own and hands out ProbeExecutors; once it
// has seen a result it sets `torn_down`, the point from which a real caller
// could destroy the context. Every step a foreign thread (neither the test's
// nor the runner's) takes on the executor is stretched by `delay`, and a step
// that ends after `torn_down` counts in `late`: code that still posts to, or
// holds work on, a context whose result it has already delivered.
struct ProbeState {
    std::atomic<std::thread::id> test_thread{std::this_thread::get_id()};
    std::atomic<std::thread::id> runner_thread{};
    std::atomic<bool> torn_down{false};
    std::atomic<int> late{0};
    std::chrono::milliseconds delay{50};

    bool foreign() const {
        const auto me = std::this_thread::get_id();
        return me != test_thread.load() && me != runner_thread.load();
    }
    // A foreign thread's step on the executor, made slow on purpose.
    void foreign_step() {
        if (!foreign()) return;
        std::this_thread::sleep_for(delay);
        if (torn_down.load()) ++late;
    }
};

class ProbeExecutor {
public:
    using Inner = boost::asio::io_context::executor_type;

    ProbeExecutor(std::shared_ptr<ProbeState> state, Inner inner)
        : state_(std::move(state)), inner_(std::move(inner)) {}

    ProbeExecutor(const ProbeExecutor& other) noexcept : state_(other.state_), inner_(other.inner_), work_(other.work_) {}
    ProbeExecutor(ProbeExecutor&& other) noexcept
        : state_(std::move(other.state_)), inner_(std::move(other.inner_)), work_(std::move(other.work_)) {}
    ProbeExecutor& operator=(const ProbeExecutor& other) noexcept {
        ProbeExecutor copy(other);
        return *this = std::move(copy);
    }
    ProbeExecutor& operator=(ProbeExecutor&& other) noexcept {
        release();
        state_ = std::move(other.state_);
        inner_ = std::move(other.inner_);
        work_ = std::move(other.work_);
        return *this;
    }
    ~ProbeExecutor() { release(); }

    boost::asio::io_context& query(boost::asio::execution::context_t) const noexcept { return inner_.context(); }
    static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
        return boost::asio::execution::blocking.never;
    }
    boost::asio::execution::outstanding_work_t query(boost::asio::execution::outstanding_work_t) const noexcept {
        if (work_) return boost::asio::execution::outstanding_work.tracked;
        return boost::asio::execution::outstanding_work.untracked;
    }
    ProbeExecutor require(boost::asio::execution::blocking_t::never_t) const { return *this; }
    ProbeExecutor require(boost::asio::execution::outstanding_work_t::tracked_t) const {
        auto copy = *this;
        copy.work_ = std::make_shared<Tracked>(
            boost::asio::prefer(inner_, boost::asio::execution::outstanding_work.tracked));
        return copy;
    }
    ProbeExecutor require(boost::asio::execution::outstanding_work_t::untracked_t) const {
        auto copy = *this;
        copy.work_.reset();
        return copy;
    }

    template <class F>
    void execute(F&& f) const {
        boost::asio::require(inner_, boost::asio::execution::blocking.never).execute(std::forward<F>(f));
        if (state_) state_->foreign_step();
    }

    friend bool operator==(const ProbeExecutor& a, const ProbeExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.state_ == b.state_;
    }
    friend bool operator!=(const ProbeExecutor& a, const ProbeExecutor& b) noexcept { return !(a == b); }

private:
    using Tracked = decltype(boost::asio::prefer(std::declval<Inner>(),
                                                 boost::asio::execution::outstanding_work.tracked));

    void release() {
        if (!work_) return;
        if (state_) state_->foreign_step();
        work_.reset();
    }

    std::shared_ptr<ProbeState> state_;
    Inner inner_;
    // Work on the context while any tracked copy lives; every copy that goes
    // counts as a step.
    std::shared_ptr<Tracked> work_;
};

}  // namespace ravo::test
