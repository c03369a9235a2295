/*
 * Runs node helper scripts for the HTTP tests: one writes certificate files into a folder, the
 * other starts a server whose first output line reports its ports, which TestPeer reads and turns
 * into URLs on the loopback host.
 */
#include "http/test_peer.h"

#include <regex>

namespace ravo::test {
namespace {

// The folder is always the first argument, ahead of any extras. Only a first line of exactly
// {"ok":true} counts as success, so any other output, or none, gives false.
bool run_certificates(const std::filesystem::path& dir, std::vector<std::string> extra) {
    extra.insert(extra.begin(), native_path(dir));
    NodeProgram program("http/certificates.js", std::move(extra));
    return program.first_line() == R"({"ok":true})";
}

}  // namespace

bool make_test_certificates(const std::filesystem::path& dir) { return run_certificates(dir, {}); }

bool make_certificate_for_another_host(const std::filesystem::path& dir) { return run_certificates(dir, {"other"}); }

TestPeer::TestPeer(const std::filesystem::path& tls_dir) {
    std::vector<std::string> args;
    if (!tls_dir.empty()) args.push_back(native_path(tls_dir));
    program_ = std::make_unique<NodeProgram>("http/server.js", std::move(args));
    const std::string& line = program_->first_line();
    std::smatch m;
    // A port the line does not mention stays 0, so ok() is false when no http port was reported.
    if (std::regex_search(line, m, std::regex(R"re("http":(\d+))re"))) http_port_ = std::stoi(m[1]);
    if (std::regex_search(line, m, std::regex(R"re("https":(\d+))re"))) https_port_ = std::stoi(m[1]);
}

std::string TestPeer::http(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(http_port_) + std::string(path);
}

std::string TestPeer::https(std::string_view path) const {
#ifdef _WIN32
    // Schannel matches the host against the certificate's DNS names only,
    // never its IP addresses.
    return "https://localhost:" + std::to_string(https_port_) + std::string(path);
#else
    return "https://127.0.0.1:" + std::to_string(https_port_) + std::string(path);
#endif
}

}  // namespace ravo::test
