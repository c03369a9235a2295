#include "fake_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>

extern char** environ;

namespace ravo::test {
namespace {

int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    timeval timeout{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string read_all(int fd) {
    std::string out;
    char buffer[8192];
    while (true) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

std::optional<std::string> raw_exchange(std::uint16_t port, std::string_view bytes) {
    int fd = connect_loopback(port);
    if (fd < 0) return std::nullopt;
    write_all(fd, bytes);
    std::string reply = read_all(fd);
    ::close(fd);
    return reply;
}

RawReply raw_http(std::uint16_t port, std::string_view method, std::string_view target, const std::string& body) {
    std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                          "Connection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    auto reply = raw_exchange(port, request);
    if (!reply) return {};
    RawReply out;
    auto space = reply->find(' ');
    if (space != std::string::npos) out.status = std::atoi(reply->c_str() + space + 1);
    auto head_end = reply->find("\r\n\r\n");
    if (head_end != std::string::npos) {
        std::string head = reply->substr(0, head_end);
        std::string rest = reply->substr(head_end + 4);
        // Node answers the control calls chunked unless told the length.
        if (head.find("Transfer-Encoding: chunked") != std::string::npos ||
            head.find("transfer-encoding: chunked") != std::string::npos) {
            std::size_t at = 0;
            while (at < rest.size()) {
                auto line_end = rest.find("\r\n", at);
                if (line_end == std::string::npos) break;
                std::size_t size = std::stoul(rest.substr(at, line_end - at), nullptr, 16);
                if (size == 0) break;
                out.body += rest.substr(line_end + 2, size);
                at = line_end + 2 + size + 2;
            }
        } else {
            out.body = rest;
        }
    }
    return out;
}

FakeService::FakeService() {
    int out_pipe[2];
    int in_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(in_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("fake service: pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
    std::string program = "node";
    std::string script = std::string(RAVO_SOURCE_DIR) + "/tests/fake_service/server.js";
    char* argv[] = {program.data(), script.data(), nullptr};
    std::fflush(nullptr);
    int rc = ::posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(in_pipe[0]);
    stdin_fd_ = in_pipe[1];
    if (rc != 0) {
        ::close(out_pipe[0]);
        pid_ = -1;
        throw std::runtime_error("fake service: node could not be started");
    }

    // The first line is {"port": N}.
    std::string line;
    pollfd waiting{out_pipe[0], POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        if (::poll(&waiting, 1, 200) <= 0) continue;
        char buffer[256];
        ssize_t n = ::read(out_pipe[0], buffer, sizeof buffer);
        if (n <= 0) break;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out_pipe[0]);
    auto parsed = nlohmann::json::parse(line.substr(0, line.find('\n')), nullptr, false);
    if (parsed.is_discarded() || !parsed.contains("port")) {
        stop();
        throw std::runtime_error("fake service: no port announced: " + line);
    }
    port_ = parsed["port"].get<std::uint16_t>();
}

FakeService::~FakeService() { stop(); }

void FakeService::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::kill(pid_, SIGCONT);  // a test that froze it may have failed before thawing it
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    if (stdin_fd_ >= 0) {
        ::close(stdin_fd_);
        stdin_fd_ = -1;
    }
}

std::string FakeService::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string FakeService::api_url() const { return origin() + "/api/v1"; }

nlohmann::json FakeService::control(std::string_view method, std::string_view path, const std::string& body) const {
    auto reply = raw_http(port_, method, path, body);
    if (reply.status != 200) throw std::runtime_error("fake service control failed: " + reply.body);
    return nlohmann::json::parse(reply.body);
}

nlohmann::json FakeService::answer(int status, nlohmann::json body) { return {{"status", status}, {"json", std::move(body)}}; }

void FakeService::route(std::string method, std::string path, nlohmann::json responses) {
    if (!responses.is_array()) responses = nlohmann::json::array({responses});
    nlohmann::json route = {{"method", std::move(method)}, {"path", "/api/v1" + path}, {"responses", responses}};
    control("POST", "/__control/routes", route.dump());
}

void FakeService::clear_routes() { control("PUT", "/__control/routes", "[]"); }

nlohmann::json FakeService::requests() const { return control("GET", "/__control/requests", ""); }

std::vector<nlohmann::json> FakeService::requests_to(std::string_view method, std::string_view path) const {
    std::vector<nlohmann::json> out;
    for (auto& request : requests())
        if (request["method"] == method && request["path"] == "/api/v1" + std::string(path)) out.push_back(request);
    return out;
}

void FakeService::clear_requests() { control("DELETE", "/__control/requests", ""); }

}  // namespace ravo::test
