#pragma once

// Drives the worker socket of the fake service (worker_socket.js) through
// its control endpoints, and waits for conditions with a deadline.

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "fake_service.h"

namespace ravo::test {

inline nlohmann::json socket_control(const FakeService& service, std::string_view method, std::string_view name,
                                     const nlohmann::json& body = nullptr) {
    auto reply = raw_http(service.port(), method, "/__control/socket/" + std::string(name),
                          body.is_null() ? std::string() : body.dump());
    auto value = nlohmann::json::parse(reply.body, nullptr, false);
    return value.is_discarded() ? nlohmann::json() : value;
}

inline nlohmann::json socket_state(const FakeService& service) { return socket_control(service, "GET", "state"); }

inline std::vector<std::string> socket_frames(const FakeService& service, const char* key = "frames") {
    std::vector<std::string> out;
    const nlohmann::json state = socket_state(service);
    for (const auto& f : state[key]) out.push_back(f.get<std::string>());
    return out;
}

inline bool has_frame(const std::vector<std::string>& frames, std::string_view frame) {
    for (const auto& f : frames)
        if (f == frame) return true;
    return false;
}

// Polls `condition` every 20 ms until it holds or `limit` passes.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

}  // namespace ravo::test
