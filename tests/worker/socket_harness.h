#pragma once

// Drives the worker socket of the fake service (worker_socket.js) through
// its control endpoints, and waits for conditions with a deadline.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_service.h"
#include "render/job_task.h"
#include "worker/session.h"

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

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Jobs a session handed over, with their cancel signals; on_finished plays
// the end of a job (it empties the job slot).
struct JobLog {
    struct Entry {
        render::JobAssignment job;
        std::string token;
        StopSignal::Receiver cancel;
        render::JobFinished on_finished;
        std::shared_ptr<render::Outbox> outbox;
    };
    std::mutex mutex;
    std::vector<Entry> jobs;

    worker::JobRunner runner() {
        return [this](state::AppHandle, render::JobAssignment job, std::string token,
                      std::shared_ptr<render::Outbox> outbox, StopSignal::Receiver cancel,
                      render::JobFinished on_finished) {
            std::lock_guard lock(mutex);
            jobs.push_back({std::move(job), std::move(token), std::move(cancel), std::move(on_finished),
                            std::move(outbox)});
        };
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return jobs.size();
    }
    Entry& at(std::size_t i) {
        std::lock_guard lock(mutex);
        return jobs.at(i);
    }
};

inline nlohmann::json job_payload(std::string id) {
    return {{"id", id},
            {"userId", "u-1"},
            {"renderMode", "REPLAY"},
            {"outputUploadUrl", "https://up.example/put"},
            {"outputStorageKey", "videos/" + id},
            {"maxOutputSizeBytes", 1000},
            {"resolution", {{"width", 1280}, {"height", 720}, {"fps", 60}}}};
}

// "worker:error" refusing job `id` (its attempt id is its id) as busy.
inline std::string busy_frame(const std::string& id) {
    return "42/workers,[\"worker:error\",{\"attemptId\":\"" + id +
           "\",\"error\":\"Worker is already rendering another job\",\"jobId\":\"" + id + "\"}]";
}

// Freezes the fake service's process (a peer that hangs without closing
// anything) until thawed or destroyed.
class Freeze {
public:
    explicit Freeze(const FakeService& service) : service_(&service) { service.pause(); }
    ~Freeze() { thaw(); }
    Freeze(const Freeze&) = delete;
    Freeze& operator=(const Freeze&) = delete;
    void thaw() {
        if (service_ != nullptr) service_->resume();
        service_ = nullptr;
    }

private:
    const FakeService* service_;
};

}  // namespace ravo::test
