#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace ravo::test {

// Runs a program (no shell) and waits for it; true when it exited with 0.
bool run_program(const std::vector<std::string>& args);

// A throw-away CA and a server certificate for 127.0.0.1 and localhost
// signed by it, made with the openssl command into `dir`: ca.pem,
// cert.pem, key.pem. False when openssl failed.
bool make_test_certificates(const std::filesystem::path& dir);

// tests/http/server.js under node. Started in the constructor, ended by PID
// in the destructor (its stdin is a pipe too, so it also ends with us).
class TestPeer {
public:
    // `tls_dir` empty: plain HTTP only.
    explicit TestPeer(const std::filesystem::path& tls_dir = {});
    ~TestPeer();
    TestPeer(const TestPeer&) = delete;
    TestPeer& operator=(const TestPeer&) = delete;

    bool ok() const { return http_port_ != 0; }
    int http_port() const { return http_port_; }
    int https_port() const { return https_port_; }
    std::string http(std::string_view path) const;
    std::string https(std::string_view path) const;

private:
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int http_port_ = 0;
    int https_port_ = 0;
};

// A TCP port on 127.0.0.1 that nothing listens on (bound, then released).
int closed_port();

}  // namespace ravo::test
