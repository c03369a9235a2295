/*
 * Implements OneAtATime's queue: wait() parks its completion handler in a FIFO queue under the
 * mutex, and release() hands the turn to the front of that queue, so held_ only drops when nobody
 * is waiting.
 */
#include "binary_manager/one_at_a_time.h"

#include <memory>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ravo::binary_manager {

namespace asio = boost::asio;

asio::awaitable<OneAtATime::Turn> OneAtATime::wait() {
    auto initiate = [this](auto handler) {
        // The tracked work keeps the waiter's executor from running out of work while its handler
        // sits in the queue.
        auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        // Resumes the waiter on its own executor, never inside release().
        auto resume = [handler = std::make_shared<decltype(handler)>(std::move(handler)), work]() mutable {
            asio::post(work, [handler] { std::move (*handler)(); });
        };
        {
            std::lock_guard lock(mutex_);
            if (held_) {
                waiting_.push_back(std::move(resume));
                return;
            }
            held_ = true;
        }
        // Even an uncontended turn resumes through post, outside the lock.
        resume();
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiate, asio::use_awaitable);
    co_return Turn(this);
}

void OneAtATime::release() {
    std::function<void()> next;
    {
        std::lock_guard lock(mutex_);
        if (waiting_.empty()) {
            held_ = false;
            return;
        }
        // The turn passes straight on; `held_` stays true.
        next = std::move(waiting_.front());
        waiting_.pop_front();
    }
    // Run outside the lock; it only posts the next waiter to its executor.
    next();
}

}  // namespace ravo::binary_manager
