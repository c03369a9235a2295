#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "node_program.h"

namespace ravo::test {

// The Node program server.js (a NodeProgram), started for one test and ended
// when the object goes away. Control calls block and talk plain HTTP to the
// program's control endpoints.
class FakeService {
public:
    FakeService();
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    std::uint16_t port() const { return port_; }
    // Freezes and thaws the program (SIGSTOP / SIGCONT).
    void pause() const { program_->pause(); }
    void resume() const { program_->resume(); }
    std::string origin() const;   // http://127.0.0.1:PORT
    std::string api_url() const;  // origin + "/api/v1"

    // A route as server.js describes it; `path` below the API ("/auth/refresh").
    void route(std::string method, std::string path, nlohmann::json responses);
    // One response: {"status": s, "json": body}.
    static nlohmann::json answer(int status, nlohmann::json body);
    void clear_routes();

    nlohmann::json requests() const;
    // The recorded requests to method + API path.
    std::vector<nlohmann::json> requests_to(std::string_view method, std::string_view path) const;
    void clear_requests();

    // Ends the program now (a service that went away).
    void stop();

private:
    nlohmann::json control(std::string_view method, std::string_view path, const std::string& body) const;

    std::unique_ptr<NodeProgram> program_;
    std::uint16_t port_ = 0;
};

}  // namespace ravo::test
