#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace ravo {

// A one-shot stop signal. The sender fires it once; firing or destroying
// the sender tells every receiver to stop. Receivers poll `stopped()` or
// register a callback, which runs on the firing thread (post from there to
// your own executor). Thread-safe.
class StopSignal {
    struct Shared {
        std::mutex mutex;
        bool fired = false;
        std::vector<std::function<void()>> callbacks;
        void fire();
    };

public:
    class Receiver {
    public:
        bool stopped() const;
        // Runs `callback` once when the signal fires (at once if it has).
        void on_stop(std::function<void()> callback) const;

    private:
        friend class StopSignal;
        explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
        std::shared_ptr<Shared> shared_;
    };

    class Sender {
    public:
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&& other) noexcept;
        ~Sender();
        void fire();

    private:
        friend class StopSignal;
        explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
        std::shared_ptr<Shared> shared_;
    };

    static std::pair<Sender, Receiver> make();
};

}  // namespace ravo
