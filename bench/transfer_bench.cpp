// Throughput and peak memory of the job transfer path on loopback, next to
// the curl command-line tool on the same file and the same server:
//   - an input download (download_job_input),
//   - the video upload (upload_job_output),
//   - the renderer download (ensure_renderer_binary: streamed, hashed,
//     checked and renamed into place).
// Each side runs in a process of its own, so that its peak resident memory
// (ru_maxrss from wait4) is its own, and times its transfer itself (curl
// through -w), so that starting a process counts for neither. The server
// runs in this process and sends from and reads into fixed buffers
// (sendfile for downloads). Each figure is the best of a few rounds; beside
// the throughput it gives the CPU time a side spent (user and system, from
// wait4, its start-up included) per GiB moved.
// The whole bench, server included, runs on the first two of the CPUs it may
// use, the smallest machine the client is made for; `--cores N` takes N
// (0: no pinning).
// Not a test: run it by hand, e.g. `transfer_bench --mib 1024 --mib 256`.
// It needs the curl tool on PATH and about three times the largest size
// free in the temporary folder.

#include <arpa/inet.h>
#include <sched.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "binary_manager/renderer_binary.h"
#include "render/job_execution.h"
#include "state/secrets.h"
#include "support/digest.h"
#include "support/stop_signal.h"
#include "test_app.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// ---- the loopback server ----------------------------------------------------

// HTTP/1.1, one request per connection: GET of the file (also as the
// renderer download), the renderer manifest, and PUT of an upload whose
// body is read and dropped.
class Server {
public:
    Server(fs::path file, std::string manifest) : file_(std::move(file)), manifest_(std::move(manifest)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
            std::perror("listen");
            std::exit(1);
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { accept_loop(); });
    }
    ~Server() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    std::string origin() const { return fmt::format("http://127.0.0.1:{}", port_); }
    std::uint64_t uploaded() const { return uploaded_; }

private:
    void accept_loop() {
        for (;;) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            std::thread([this, client] {
                serve(client);
                ::close(client);
            }).detach();
        }
    }

    static void send_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    void serve(int client) {
        std::string head;
        std::vector<char> buffer(1 << 20);
        std::size_t end = std::string::npos;
        while ((end = head.find("\r\n\r\n")) == std::string::npos) {
            const auto n = ::recv(client, buffer.data(), 65536, 0);
            if (n <= 0) return;
            head.append(buffer.data(), static_cast<std::size_t>(n));
        }
        std::string body_start = head.substr(end + 4);
        head.resize(end);
        std::string lower = head;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::string target = head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);
        if (head.starts_with("PUT ")) {
            std::uint64_t length = 0;
            if (auto at = lower.find("content-length:"); at != std::string::npos) {
                length = std::strtoull(lower.c_str() + at + 15, nullptr, 10);
            }
            if (lower.find("expect: 100-continue") != std::string::npos) send_all(client, "HTTP/1.1 100 Continue\r\n\r\n");
            std::uint64_t got = body_start.size();
            while (got < length) {
                const auto n = ::recv(client, buffer.data(), buffer.size(), 0);
                if (n <= 0) return;
                got += static_cast<std::uint64_t>(n);
            }
            uploaded_ = got;
            send_all(client, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        if (target.ends_with("/manifest")) {
            send_all(client, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                                         "Connection: close\r\n\r\n{}",
                                         manifest_.size(), manifest_));
            return;
        }
        const int file = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat info {};
        ::fstat(file, &info);
        send_all(client, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                                     static_cast<std::uint64_t>(info.st_size)));
        off_t offset = 0;
        while (offset < info.st_size) {
            if (::sendfile(client, file, &offset, static_cast<std::size_t>(info.st_size - offset)) <= 0) break;
        }
        ::close(file);
        ::shutdown(client, SHUT_WR);
        while (::recv(client, buffer.data(), buffer.size(), 0) > 0) {
        }
    }

    fs::path file_;
    std::string manifest_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<std::uint64_t> uploaded_{0};
};

// ---- running one side in a process of its own --------------------------------

struct Measured {
    bool ok = false;
    double seconds = 0;      // the transfer alone, as the side itself timed it
    double cpu_seconds = 0;  // user and system time of the whole process
    long peak_kib = 0;
};

// Runs argv with its standard output read back: the side prints the
// seconds its transfer took (curl through -w), so that starting a process
// counts for neither.
Measured measure(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    std::vector<std::string> copy = argv;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) std::exit(1);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::execvp(args[0], args.data());
        std::_Exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    Measured m;
    m.seconds = std::strtod(text.c_str(), nullptr);
    m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && m.seconds > 0;
    m.peak_kib = usage.ru_maxrss;
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    m.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    return m;
}

// ---- the client side (this program run with --client) ------------------------

int client(const std::string& what, const std::string& origin, const fs::path& path, std::uint64_t size) {
    ravo::test::TestApp app;
    const std::string api = origin + "/api/v1";
    app.configure([&](ravo::state::AppConfig& c) { c.api_url = api; });
    app.set_secret(ravo::state::SecretKind::api_token, ravo::test::jwt_expiring_in(3600));
    auto never = ravo::StopSignal::make();
    const auto limit = std::chrono::seconds(3600);
    const auto start = Clock::now();
    bool ok = false;
    if (what == "download") {
        ravo::render::TransferBudget budget{0, size};
        auto got = app.run(
            ravo::render::download_job_input(app.app(), origin + "/file", path, api, size, budget, never.second), limit);
        if (!got) std::fprintf(stderr, "download: %s\n", got.error().display().c_str());
        ok = got && *got == size;
    } else if (what == "upload") {
        auto sent = app.run(
            ravo::render::upload_job_output(app.app(), origin + "/upload", path, "token", "attempt", never.second),
            limit);
        if (!sent) std::fprintf(stderr, "upload: %s\n", sent.error().display().c_str());
        ok = bool(sent);
    } else {
        auto installed = app.run(ravo::binary_manager::ensure_renderer_binary(app.app()), limit);
        if (!installed) std::fprintf(stderr, "renderer: %s\n", installed.error().display().c_str());
        ok = installed && fs::file_size(*installed) == size;
    }
    std::printf("%.6f\n", std::chrono::duration<double>(Clock::now() - start).count());
    return ok ? 0 : 1;
}

void write_file(const fs::path& path, std::uint64_t size) {
    std::vector<char> block(1 << 20);
    std::mt19937_64 random(42);
    for (std::size_t i = 0; i < block.size(); i += 8) {
        const auto v = random();
        std::memcpy(block.data() + i, &v, 8);
    }
    std::ofstream out(path, std::ios::binary);
    for (std::uint64_t left = size; left > 0;) {
        const auto n = std::min<std::uint64_t>(left, block.size());
        block[0] = static_cast<char>(left);  // no two blocks alike
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

void report(const char* what, std::uint64_t size, const Measured& ours, const Measured& curl) {
    const double mib = static_cast<double>(size) / (1 << 20);
    auto rate = [&](const Measured& m) { return m.ok && m.seconds > 0 ? mib / m.seconds : 0.0; };
    auto side = [&](const Measured& m) {
        return fmt::format("{:7.1f} MiB/s {:5.2f} CPU s/GiB {:5.1f} MiB peak", rate(m), m.cpu_seconds * 1024 / mib,
                           m.peak_kib / 1024.0);
    };
    std::string line = fmt::format("{:<18} {:5.0f} MiB  ours {}", what, mib, side(ours));
    if (curl.seconds > 0) {
        line += fmt::format("   curl {}   ratio {:.2f}x", side(curl), rate(curl) > 0 ? rate(ours) / rate(curl) : 0.0);
    }
    if (!ours.ok || (curl.seconds > 0 && !curl.ok)) line += "  (FAILED)";
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Keeps this process and its children on the first `count` CPUs it may use.
void pin_to_cores(int count) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (count <= 0 || ::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &chosen);
            ++taken;
        }
    }
    if (::sched_setaffinity(0, sizeof chosen, &chosen) != 0) std::perror("sched_setaffinity");
    std::printf("pinned to %d CPU%s\n", taken, taken == 1 ? "" : "s");
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 5 && args[0] == "--client") {
        return client(args[1], args[2], args[3], std::strtoull(args[4].c_str(), nullptr, 10));
    }
    std::vector<std::uint64_t> sizes;
    int rounds = 3;
    int cores = 2;
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == "--mib") sizes.push_back(std::strtoull(args[i + 1].c_str(), nullptr, 10) << 20);
        if (args[i] == "--rounds") rounds = std::atoi(args[i + 1].c_str());
        if (args[i] == "--cores") cores = std::atoi(args[i + 1].c_str());
    }
    pin_to_cores(cores);
    if (sizes.empty()) sizes = {256ull << 20, 1024ull << 20};
    const std::string self = fs::canonical("/proc/self/exe").string();

    ravo::test::TempDir scratch;
    for (const auto size : sizes) {
        const fs::path source = scratch.path() / "source.bin";
        const fs::path target = scratch.path() / "target.bin";
        write_file(source, size);
        auto digest = ravo::digest::file_sha256_hex(source);
        const std::string manifest = fmt::format(R"({{"data":{{"version":"bench","sha256":"{}","sizeBytes":{}}}}})",
                                                 digest ? *digest : "", size);
        Server server(source, manifest);
        const std::string origin = server.origin();
        const std::string bytes = std::to_string(size);
        // The best of a few rounds each, alternating, so that both see the
        // same page cache and machine load.
        Measured best[5];
        auto keep = [](Measured& slot, const Measured& m) {
            if (!slot.ok || (m.ok && m.seconds < slot.seconds)) slot = m;
            slot.peak_kib = std::max(slot.peak_kib, m.peak_kib);
        };
        for (int round = 0; round < rounds; ++round) {
            keep(best[0], measure({self, "--client", "download", origin, target.string(), bytes}));
            fs::remove(target);
            keep(best[1], measure({"curl", "-s", "-f", "-w", "%{time_total}\\n", "-o", target.string(), origin + "/file"}));
            fs::remove(target);
            keep(best[2], measure({self, "--client", "upload", origin, source.string(), bytes}));
            keep(best[3], measure({"curl", "-s", "-f", "-w", "%{time_total}\\n", "-o", "/dev/null", "-T", source.string(),
                                   origin + "/upload"}));
            keep(best[4], measure({self, "--client", "renderer", origin, target.string(), bytes}));
        }
        report("input download", size, best[0], best[1]);
        report("video upload", size, best[2], best[3]);
        report("renderer download", size, best[4], best[1]);
    }
    return 0;
}
