#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "node_program.h"

namespace ravo::test {

// A throw-away CA and a server certificate for 127.0.0.1 and localhost
// signed by it, made with the openssl command into `dir`: ca.pem, ca.key,
// cert.pem, key.pem. False when openssl failed.
bool make_test_certificates(const std::filesystem::path& dir);

// From the CA and key of make_test_certificates, other.pem: a certificate
// valid only for elsewhere.test, a name this machine never connects to.
bool make_certificate_for_another_host(const std::filesystem::path& dir);

// tests/http/server.js under node (a NodeProgram), ended when the object
// goes.
class TestPeer {
public:
    // `tls_dir` empty: plain HTTP only.
    explicit TestPeer(const std::filesystem::path& tls_dir = {});
    TestPeer(const TestPeer&) = delete;
    TestPeer& operator=(const TestPeer&) = delete;

    bool ok() const { return http_port_ != 0; }
    int http_port() const { return http_port_; }
    int https_port() const { return https_port_; }
    std::string http(std::string_view path) const;
    std::string https(std::string_view path) const;

private:
    std::unique_ptr<NodeProgram> program_;
    int http_port_ = 0;
    int https_port_ = 0;
};

}  // namespace ravo::test
