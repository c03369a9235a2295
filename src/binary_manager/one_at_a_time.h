#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace ravo::binary_manager {

// An asynchronous lock for the installation of one file: callers wait their
// turn without holding a runtime thread, in the order they came. Usable from
// any executor and thread; a process-wide static is fine.
class OneAtATime {
public:
    // Releases the turn when it goes away.
    class Turn {
    public:
        explicit Turn(OneAtATime* owner) : owner_(owner) {}
        Turn(Turn&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
        Turn& operator=(Turn&&) = delete;
        ~Turn() {
            if (owner_) owner_->release();
        }

    private:
        OneAtATime* owner_;
    };

    boost::asio::awaitable<Turn> wait();

private:
    void release();
    std::mutex mutex_;
    bool held_ = false;
    std::deque<std::function<void()>> waiting_;
};

}  // namespace ravo::binary_manager
