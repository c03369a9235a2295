#pragma once

#include <string>

namespace ravo::worker {

// The worker session's outgoing queue: Socket.IO events for the service's
// "/workers" namespace. The session owns the real queue and drains it from
// its write loop; the render job task only sends through this interface.
// Thread-safe; send() never blocks; events sent after the session has ended
// are dropped.
class Outbox {
public:
    virtual ~Outbox() = default;
    // `payload_json` is one JSON value as text.
    virtual void send(std::string event, std::string payload_json) = 0;
    // True once the session's writer has gone: every later send is dropped
    // (a job reports this as "worker socket writer is closed").
    virtual bool is_closed() const { return false; }
};

}  // namespace ravo::worker
