/*
 * A one-shot answer from a worker session to the code that started it, carried over a shared
 * concurrent channel with room for one value. `make` creates the shared state and hands it to one
 * Sender and one Receiver. `accept` or `refuse` puts the value into the channel without waiting. A
 * Sender dropped or replaced unanswered closes the channel instead. `Receiver::wait` races a
 * receive on the channel against a timer and maps the result to an Outcome.
 */
#include "worker/connect_ack.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ravo::worker {

namespace asio = boost::asio;
using boost::system::error_code;
using Channel = asio::experimental::concurrent_channel<void(error_code, std::optional<std::string>)>;

struct ConnectAck::State {
    // A capacity of 1 lets `try_send` succeed before the receiver waits, so the sender never
    // blocks.
    explicit State(asio::any_io_executor ex) : channel(std::move(ex), 1) {}
    Channel channel;
};

ConnectAck::Sender& ConnectAck::Sender::operator=(Sender&& other) noexcept {
    if (this != &other) {
        // `finish` is a no-op on an answered or moved-from sender, so only a pending sender closes
        // here.
        finish(std::nullopt);  // an unanswered sender being replaced closes its channel
        state_ = std::move(other.state_);
    }
    return *this;
}

ConnectAck::Sender::~Sender() {
    // Only an unanswered sender still holds `state_`, so this close is what turns a sender that
    // died silently into a `closed` outcome.
    if (state_) state_->channel.close();
}

void ConnectAck::Sender::finish(std::optional<std::string> refusal) {
    if (!state_) return;
    // Moving `state_` out first makes a second call, or the destructor, see it empty and do
    // nothing.
    auto state = std::move(state_);
    state_.reset();
    (void)refusal;
    state->channel.close();
}

void ConnectAck::Sender::accept() {
    if (!state_) return;
    state_->channel.try_send(error_code{}, std::nullopt);
    state_.reset();  // answered: dropping it must not close the channel before the value is read
}

void ConnectAck::Sender::refuse(std::string reason) {
    if (!state_) return;
    state_->channel.try_send(error_code{}, std::optional<std::string>(std::move(reason)));
    state_.reset();
}

asio::awaitable<ConnectAck::Outcome> ConnectAck::Receiver::wait(std::chrono::milliseconds limit) {
    // On a strand of its own: the answer and the timer complete, and cancel
    // each other, only there.
    auto race = [](std::shared_ptr<State> state, std::chrono::milliseconds limit) -> asio::awaitable<Outcome> {
        using namespace asio::experimental::awaitable_operators;
        constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
        asio::steady_timer timer(co_await asio::this_coro::executor, limit);
        auto receive = state->channel.async_receive(use_tuple);
        auto sleep = timer.async_wait(use_tuple);
        // The `||` operator cancels whichever wait loses. The variant's index 1 means the timer
        // finished first.
        auto which = co_await (std::move(receive) || std::move(sleep));
        if (which.index() == 1) co_return Outcome{Outcome::Kind::timed_out, {}};
        auto [ec, refusal] = std::get<0>(std::move(which));
        // An error code from the receive means the channel was closed with no answer in it.
        if (ec) co_return Outcome{Outcome::Kind::closed, {}};
        if (refusal) co_return Outcome{Outcome::Kind::refused, std::move(*refusal)};
        co_return Outcome{Outcome::Kind::accepted, {}};
    };
    // The strand is built over the caller's executor. The caller suspends until the race's result
    // comes back.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, race(state_, limit), asio::use_awaitable);
}

std::pair<ConnectAck::Sender, ConnectAck::Receiver> ConnectAck::make(asio::any_io_executor executor) {
    auto state = std::make_shared<State>(std::move(executor));
    return {Sender(state), Receiver(state)};
}

}  // namespace ravo::worker
