/*
 * Runs one asio io_context on a pool of threads started by the constructor. The work guard keeps
 * each thread's run() from returning while no work is queued. stop() releases the guard, stops the
 * context and joins the threads, and the destructor calls it.
 */
#include "support/runtime.h"

#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace ravo {

namespace asio = boost::asio;

struct Runtime::Impl {
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
    std::vector<std::thread> threads;
};

Runtime::Runtime(unsigned threads) : impl_(std::make_unique<Impl>()) {
    // A count of zero would start no thread, so nothing posted would ever run.
    if (threads == 0) threads = 1;
    for (unsigned i = 0; i < threads; ++i) impl_->threads.emplace_back([this] { impl_->context.run(); });
}

Runtime::~Runtime() { stop(); }

asio::io_context& Runtime::context() { return impl_->context; }

void Runtime::post(std::function<void()> task) { asio::post(impl_->context, std::move(task)); }

void Runtime::stop() {
    impl_->guard.reset();
    impl_->context.stop();
    for (auto& thread : impl_->threads)
        if (thread.joinable()) thread.join();
    impl_->threads.clear();
}

}  // namespace ravo
