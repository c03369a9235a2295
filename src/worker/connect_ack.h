#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace ravo::worker {

// The one-shot answer of a starting worker session to its starter: success
// when the service accepted the namespace, or the refusal text. A sender
// dropped unanswered closes the channel. Thread-safe.
class ConnectAck {
    struct State;

public:
    struct Outcome {
        enum class Kind { accepted, refused, closed, timed_out };
        Kind kind = Kind::closed;
        std::string reason;  // refused only
    };

    class Sender {
    public:
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&&) noexcept;
        ~Sender();
        void accept();
        void refuse(std::string reason);

    private:
        friend class ConnectAck;
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
        void finish(std::optional<std::string> refusal);
        std::shared_ptr<State> state_;
    };

    class Receiver {
    public:
        // The answer, or timed_out when none came within `limit`. Once.
        boost::asio::awaitable<Outcome> wait(std::chrono::milliseconds limit);

    private:
        friend class ConnectAck;
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    // The channel's waits complete on `executor`.
    static std::pair<Sender, Receiver> make(boost::asio::any_io_executor executor);
};

}  // namespace ravo::worker
