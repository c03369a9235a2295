// Plays the renderer for tests: reads its command line, prints the GPU and
// progress lines of the renderer's output, writes the video named by
// "--out" and, when asked, the integrity report named by "--report-out".
// Scripted by the environment:
//   FAKE_RENDERER_MODE   ok (default) | fail (exit 3) | hang (progress, then
//                        sleeps 60 s) | novideo (exit 0, writes nothing)
//   FAKE_RENDERER_ARGS   a file that receives the arguments, one a line
//   FAKE_RENDERER_REPORT the integrity report's text (default
//                        {"has_summary_mismatch": true})
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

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
    std::printf("GPU: Fake Adapter 9000\n");
    std::printf("frame 10/100 12.5%%\n");
    std::fflush(stdout);
    std::fprintf(stderr, "warming up 3%%\r\n");
    std::fprintf(stderr, "progress 40%%\n");
    std::fflush(stderr);
    if (mode == "hang") {
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return 0;
    }
    std::printf("done 99%%");  // last line without a line feed
    std::fflush(stdout);
    if (mode == "fail") return 3;
    if (mode == "novideo") return 0;
    const std::string out = value("--out");
    if (!out.empty()) std::ofstream(out, std::ios::binary) << "fake video bytes";
    const std::string report = value("--report-out");
    if (!report.empty()) {
        const char* text = std::getenv("FAKE_RENDERER_REPORT");
        std::ofstream(report) << (text ? text : "{\"has_summary_mismatch\": true}");
    }
    return 0;
}
