#pragma once

// A Node program of the test tree, and plain TCP to 127.0.0.1, for the tests
// on every OS. The Windows test programs run under Wine while Node runs
// natively: they ask the node hub (node_hub.js, which the CTest fixture
// node_hub starts for the run) to start their programs.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravo::test {

// tests/<script> under node, started in the constructor and ended by its PID
// (SIGTERM, then waited for) when the object goes. Its standard input is a
// pipe held for it, so that it also ends when the test dies. The first line
// of its standard output is kept: the programs announce their ports there.
class NodeProgram {
public:
    explicit NodeProgram(std::string script, std::vector<std::string> args = {});
    ~NodeProgram();
    NodeProgram(const NodeProgram&) = delete;
    NodeProgram& operator=(const NodeProgram&) = delete;

    // Empty when the program did not start or printed nothing within 15 s.
    const std::string& first_line() const { return first_line_; }
    // Ends the program now.
    void stop();
    // SIGSTOP and SIGCONT: a peer that goes silent without closing anything.
    void pause() const;
    void resume() const;

private:
    std::string first_line_;
    long long id_ = -1;     // the PID, or under Wine the hub's number for the program
    int stdin_fd_ = -1;     // the write end of its standard input (not under Wine)
};

// The path as the native programs of this machine (Node, openssl) name it:
// on Windows under Wine, the Unix path behind a Windows one.
std::string native_path(const std::filesystem::path& path);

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

// A TCP port on 127.0.0.1 that nothing listens on (bound, then released).
int closed_port();

// Answers every connection to 127.0.0.1:port() with the same raw bytes once
// the request's head has arrived, then closes it; for replies that Node's
// server cannot send. Until destroyed.
class RawPeer {
public:
    explicit RawPeer(std::string reply);
    ~RawPeer();
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;
    std::uint16_t port() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Whether the process with this ID has ended (a zombie not yet reaped by
// its new parent counts as ended).
bool process_gone(const std::string& pid_text);

}  // namespace ravo::test
