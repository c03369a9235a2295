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
//                        (Linux only)
//   FAKE_RENDERER_PIDS   a file that receives the pid of a started process
//   FAKE_RENDERER_KEEP   a folder that receives copies of the side files
//                        named by "--hud-config" and "--autoplay-mods-config"
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support/arguments.h"

namespace {

// A variable's value as UTF-8 (on Windows getenv gives the ANSI code page).
std::optional<std::string> env(const char* name) {
#ifdef _WIN32
    const std::wstring wide_name = std::filesystem::path(name).wstring();
    const wchar_t* value = ::_wgetenv(wide_name.c_str());
    if (value == nullptr) return std::nullopt;
    const std::u8string text = std::filesystem::path(value).u8string();
    return std::string(text.begin(), text.end());
#else
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
#endif
}

std::filesystem::path path_of(const std::string& utf8) { return std::u8string(utf8.begin(), utf8.end()); }

// What a process started by the renderer does (see start_process).
void sleep_long() { std::this_thread::sleep_for(std::chrono::seconds(60)); }
void print_late() {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::printf("after the exit 70%%\n");
}

#ifdef _WIN32
// A process that outlives the renderer and holds its output streams: this
// program again, told which body to run ("--child sleep" or "--child late").
void start_process(const char* body) {
    std::fflush(nullptr);
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) + L"\" --child " + std::filesystem::path(body).wstring();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(self, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) return;
    if (auto file = env("FAKE_RENDERER_PIDS")) std::ofstream(path_of(*file)) << process.dwProcessId << "\n";
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
}
#else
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
void start_process(const char* body) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::string(body) == "late" ? print_late() : sleep_long();
        std::fflush(nullptr);
        std::_Exit(0);
    }
    if (const char* file = std::getenv("FAKE_RENDERER_PIDS")) std::ofstream(file) << pid << "\n";
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    // The bytes as written, without line feeds turned into CR LF.
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
#endif
    std::vector<std::string> args = ravo::test::utf8_arguments(argc, argv);
    args.erase(args.begin());
    if (args.size() == 2 && args[0] == "--child") {
        args[1] == "late" ? print_late() : sleep_long();
        return 0;
    }
    auto value = [&](const std::string& flag) -> std::string {
        for (std::size_t i = 0; i + 1 < args.size(); ++i) {
            if (args[i] == flag) return args[i + 1];
        }
        return {};
    };
    const std::string mode = env("FAKE_RENDERER_MODE").value_or("ok");
    if (auto log = env("FAKE_RENDERER_ARGS")) {
        std::ofstream out(path_of(*log), std::ios::binary);
        for (const auto& a : args) out << a << "\n";
    }
#ifndef _WIN32
    if (const char* fds = std::getenv("FAKE_RENDERER_FDS")) list_descriptors(fds);
#endif
    if (auto keep = env("FAKE_RENDERER_KEEP")) {
        for (const char* flag : {"--hud-config", "--autoplay-mods-config"}) {
            const std::filesystem::path from = path_of(value(flag));
            if (from.empty()) continue;
            std::ifstream in(from, std::ios::binary);
            std::ofstream(path_of(*keep) / from.filename(), std::ios::binary) << in.rdbuf();
        }
    }
    std::printf("GPU: Fake Adapter 9000\n");
    std::printf("frame 10/100 12.5%%\n");
    std::fflush(stdout);
    std::fprintf(stderr, "warming up 3%%\r\n");
    std::fprintf(stderr, "progress 40%%\n");
    std::fflush(stderr);
    if (mode == "hang" || mode == "grandchild") {
        if (mode == "grandchild") start_process("sleep");
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return 0;
    }
    if (mode == "badutf8") {
        std::printf("bad \xff\xfe line\n");
        const std::string filler(199, 'x');
        for (int i = 0; i < 1000; ++i) std::printf("%s\n", i == 500 ? "late 60%" : filler.c_str());
        std::fflush(stdout);
    }
    if (mode == "linger") start_process("sleep");
    if (mode == "late") start_process("late");
    if (mode != "late") std::printf("done 99%%");  // last line without a line feed
    std::fflush(stdout);
    if (mode == "fail") return 3;
    if (mode == "novideo") return 0;
    const std::string out = value("--out");
    if (!out.empty()) std::ofstream(path_of(out), std::ios::binary) << "fake video bytes";
    const std::string report = value("--report-out");
    if (!report.empty() && mode != "noreport") {
        std::ofstream(path_of(report), std::ios::binary)
            << env("FAKE_RENDERER_REPORT").value_or("{\"has_summary_mismatch\": true}");
    }
    return 0;
}
