/*
 * Collects events for tests: each emit appends the name and JSON payload under one mutex, and
 * every reader takes that lock and returns a copy or a count, so a test can inspect what was
 * emitted while other threads are still emitting.
 */
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/events.h"

namespace ravo::test {

// Keeps every emitted event, in order. Thread-safe.
class RecordingSink final : public EventSink {
public:
    struct Event {
        std::string name;
        std::string payload;
    };

    // The name is copied out of the view, because the caller's buffer need not outlive the call.
    void emit(std::string_view event, std::string payload_json) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), std::move(payload_json)});
    }
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> names() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& e : events_) out.push_back(e.name);
        return out;
    }
    std::size_t count(std::string_view name) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        // The comparison adds 1 for a match and 0 otherwise.
        for (const auto& e : events_) n += e.name == name;
        return n;
    }
    // The messages of the "log" events, without their time stamps.
    std::vector<std::string> logs() const {
        std::vector<std::string> out;
        // The loop runs over a copy from events(), so parsing happens without holding the lock;
        // JSON that fails to parse or is not a string falls back to the raw payload, and text up
        // to the first space is dropped, so "12:00:01 started x" becomes "started x".
        for (const auto& e : events()) {
            if (e.name != "log") continue;
            auto value = nlohmann::json::parse(e.payload, nullptr, false);
            std::string line = value.is_string() ? value.get<std::string>() : e.payload;
            auto space = line.find(' ');
            out.push_back(space == std::string::npos ? line : line.substr(space + 1));
        }
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    // mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

}  // namespace ravo::test
