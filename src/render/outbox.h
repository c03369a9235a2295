#pragma once

#include <functional>
#include <string>

#include "support/result.h"

namespace ravo::render {

// The worker session's outgoing queue: Socket.IO events for the service's
// "/workers" namespace. The session owns the real queue and drains it from
// its write loop; the render job task only sends through this interface.
// Thread-safe; send() never blocks; an event sent after the session's
// writer has gone is dropped and reported as not sent.
class Outbox {
public:
    // Runs once per delivered event, on any thread: success once the frame
    // was written to the socket, else the reason it never will be.
    using Written = std::function<void(Result<void>)>;

    virtual ~Outbox() = default;
    // `payload_json` is one JSON value as text (empty: no payload). Success
    // only when the frame was queued; once the writer has gone, the process
    // error "worker socket writer is closed".
    virtual Result<void> send(std::string event, std::string payload_json) = 0;
    // Like send(), for an event that counts only once it has left: `written`
    // runs exactly once. This default counts a queued event as written.
    virtual void deliver(std::string event, std::string payload_json, Written written) {
        written(send(std::move(event), std::move(payload_json)));
    }
    // True once the session's writer has gone: every later send fails.
    virtual bool is_closed() const { return false; }
};

}  // namespace ravo::render
