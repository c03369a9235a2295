#pragma once

#include <string>
#include <string_view>

namespace ravo {

// Where events for the web UI go. The shell's sink hops to the GTK thread;
// tests use a recording sink. `payload_json` is one JSON value as text.
// Called from any thread; never call it while holding the runtime lock.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view event, std::string payload_json) = 0;
};

}  // namespace ravo
