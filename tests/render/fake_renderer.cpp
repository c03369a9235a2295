// Plays the renderer for tests: reads its command line, prints the GPU and
// progress lines of the renderer's output, writes the video named by
// "--out" and, when asked, the integrity report named by "--report-out".
// Scripted by the environment:
//   FAKE_RENDERER_MODE   ok (default) | fail (exit 3) | hang (progress, then
//                        sleeps 60 s) | novideo (exit 0, writes nothing) |
//                        noreport (the video but no report) |
//                        badutf8 (a line that is not UTF-8, then 200 KB of
//                        output with a progress line in it) |
//                        late (a process of its own prints progress 300 ms
//                        after this one has exited) |
//                        grandchild (starts a process that sleeps 60 s
//                        holding the output streams, then hangs as well) |
//                        linger (as ok, leaving such a process behind)
//   FAKE_RENDERER_ARGS   a file that receives the arguments, one a line
//   FAKE_RENDERER_REPORT the integrity report's text (default
//                        {"has_summary_mismatch": true})
//   FAKE_RENDERER_FDS    a file that receives the open descriptors, one a line
//   FAKE_RENDERER_PIDS   a file that receives the pid of a started process
//   FAKE_RENDERER_KEEP   a folder that receives copies of the side files
//                        named by "--hud-config" and "--autoplay-mods-config"
#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

void list_descriptors(const char* file) {
    std::vector<std::string> lines;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return;
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd == own) continue;
        char target[512] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const auto n = ::readlink(link.c_str(), target, sizeof target - 1);
        lines.push_back(std::to_string(fd) + " " +
                        (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string("?")));
    }
    ::closedir(dir);
    std::ofstream out(file);  // opened after the listing, so not in it
    for (const auto& line : lines) out << line << "\n";
}

// A process of the renderer's own group that outlives it.
pid_t start_process(const std::function<void()>& body) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        body();
        std::fflush(nullptr);
        std::_Exit(0);
    }
    if (const char* file = std::getenv("FAKE_RENDERER_PIDS")) std::ofstream(file) << pid << "\n";
    return pid;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto value = [&](const std::string& flag) -> std::string {
        for (std::size_t i = 0; i + 1 < args.size(); ++i) {
            if (args[i] == flag) return args[i + 1];
        }
        return {};
    };
    const char* mode_env = std::getenv("FAKE_RENDERER_MODE");
    const std::string mode = mode_env ? mode_env : "ok";
    if (const char* log = std::getenv("FAKE_RENDERER_ARGS")) {
        std::ofstream out(log);
        for (const auto& a : args) out << a << "\n";
    }
    if (const char* fds = std::getenv("FAKE_RENDERER_FDS")) list_descriptors(fds);
    if (const char* keep = std::getenv("FAKE_RENDERER_KEEP")) {
        for (const char* flag : {"--hud-config", "--autoplay-mods-config"}) {
            const std::string from = value(flag);
            if (from.empty()) continue;
            std::ifstream in(from, std::ios::binary);
            std::ofstream(std::string(keep) + "/" + from.substr(from.find_last_of('/') + 1), std::ios::binary)
                << in.rdbuf();
        }
    }
    std::printf("GPU: Fake Adapter 9000\n");
    std::printf("frame 10/100 12.5%%\n");
    std::fflush(stdout);
    std::fprintf(stderr, "warming up 3%%\r\n");
    std::fprintf(stderr, "progress 40%%\n");
    std::fflush(stderr);
    if (mode == "hang" || mode == "grandchild") {
        if (mode == "grandchild") start_process([] { std::this_thread::sleep_for(std::chrono::seconds(60)); });
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return 0;
    }
    if (mode == "badutf8") {
        std::printf("bad \xff\xfe line\n");
        const std::string filler(199, 'x');
        for (int i = 0; i < 1000; ++i) std::printf("%s\n", i == 500 ? "late 60%" : filler.c_str());
        std::fflush(stdout);
    }
    if (mode == "linger") start_process([] { std::this_thread::sleep_for(std::chrono::seconds(60)); });
    if (mode == "late") {
        start_process([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            std::printf("after the exit 70%%\n");
        });
    }
    if (mode != "late") std::printf("done 99%%");  // last line without a line feed
    std::fflush(stdout);
    if (mode == "fail") return 3;
    if (mode == "novideo") return 0;
    const std::string out = value("--out");
    if (!out.empty()) std::ofstream(out, std::ios::binary) << "fake video bytes";
    const std::string report = value("--report-out");
    if (!report.empty() && mode != "noreport") {
        const char* text = std::getenv("FAKE_RENDERER_REPORT");
        std::ofstream(report) << (text ? text : "{\"has_summary_mismatch\": true}");
    }
    return 0;
}
