#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ravo::test {

// The Node program server.js, started for one test and ended by its PID
// (SIGTERM, then waited for) when the object goes away. Control calls block
// and talk plain HTTP to the program's control endpoints.
class FakeService {
public:
    FakeService();
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    std::uint16_t port() const { return port_; }
    // The program's PID, for tests that freeze it (SIGSTOP / SIGCONT).
    pid_t pid() const { return pid_; }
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

    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    std::uint16_t port_ = 0;
};

// Plain HTTP/1.1 over a blocking socket: the status and body of one
// request to 127.0.0.1:port. Status 0 when the connection failed.
struct RawReply {
    int status = 0;
    std::string body;
};
RawReply raw_http(std::uint16_t port, std::string_view method, std::string_view target, const std::string& body);

// Sends `bytes` to 127.0.0.1:port and reads until the peer closes; none when
// the connection is refused.
std::optional<std::string> raw_exchange(std::uint16_t port, std::string_view bytes);

}  // namespace ravo::test
