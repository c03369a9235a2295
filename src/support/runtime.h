#pragma once

#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace ravo {

// The multi-threaded asynchronous runtime: one io_context run by a small
// thread pool. Coroutines are spawned on context(). The destructor stops the
// context and joins the pool.
class Runtime {
public:
    explicit Runtime(unsigned threads = 4);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& context();
    void post(std::function<void()> task);
    // Stops the context and joins the pool; idempotent.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ravo
