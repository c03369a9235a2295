/*
 * On Windows, Node programs are not started here but by the node hub: each NodeProgram call is a
 * JSON POST to the hub, whose port is read once from the port file of its fixture. The hub's reply
 * to /start gives the id kept in id_ and the program's first line, and stop, pause and resume send
 * that id back. process_gone and native_path use Win32 and Wine calls directly.
 */
#include "node_program.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "test_support/build_paths.h"

namespace ravo::test {
namespace {

// The hub's port, from the file of the CTest fixture that started it
// (node_hub start); 0 when there is none.
std::uint16_t hub_port() {
    // Read once and kept for the whole process; a missing or unreadable file leaves value 0, and
    // out-of-range numbers also give 0.
    static const std::uint16_t port = [] {
        int value = 0;
        std::ifstream(test::node_hub_dir() + "/port") >> value;
        return static_cast<std::uint16_t>(value > 0 && value < 65536 ? value : 0);
    }();
    return port;
}

nlohmann::json hub(std::string_view call, const nlohmann::json& body) {
    const std::uint16_t port = hub_port();
    // null means there is no hub, the reply was not 200, or the body was not JSON, since the parse
    // does not throw.
    if (port == 0) return nullptr;
    auto reply = raw_http(port, "POST", call, body.dump());
    if (reply.status != 200) return nullptr;
    return nlohmann::json::parse(reply.body, nullptr, false);
}

}  // namespace

NodeProgram::NodeProgram(std::string script, std::vector<std::string> args) {
    auto started = hub("/start", {{"script", script}, {"args", args}});
    // On failure id_ stays -1 and first_line stays empty, so FakeService then reports that no port
    // was announced.
    if (!started.is_object() || !started.contains("id")) {
        const std::string why = hub_port() == 0 ? "no hub port in " + test::node_hub_dir() : "the hub refused it";
        std::fprintf(stderr, "node hub: %s not started (%s)\n", script.c_str(), why.c_str());
        return;
    }
    id_ = started["id"].get<long long>();
    // value gives an empty line when the reply has none.
    first_line_ = started.value("line", "");
}

NodeProgram::~NodeProgram() { stop(); }

void NodeProgram::stop() {
    // id_ is cleared even if the hub call fails, so the hub is asked to stop the program only
    // once.
    if (id_ > 0) hub("/stop", {{"id", id_}});
    id_ = -1;
}

void NodeProgram::pause() const {
    if (id_ > 0) hub("/pause", {{"id", id_}});
}

void NodeProgram::resume() const {
    if (id_ > 0) hub("/resume", {{"id", id_}});
}

bool process_gone(const std::string& pid_text) {
    // Text that is not a number gives pid 0.
    const DWORD pid = static_cast<DWORD>(std::strtoul(pid_text.c_str(), nullptr, 10));
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) return true;
    // A zero timeout only checks whether the process has already ended.
    const bool ended = ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    ::CloseHandle(process);
    return ended;
}

// Wine's own call for the Unix name of a Windows path (kernel32 exports it
// under Wine only); the name it returns is the caller's to free.
std::string native_path(const std::filesystem::path& path) {
    using UnixName = char*(CDECL*)(const wchar_t*);
    HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
    auto unix_name = reinterpret_cast<UnixName>(
        reinterpret_cast<void*>(::GetProcAddress(kernel32, "wine_get_unix_file_name")));
    // When kernel32 does not export the Wine call, the path is returned unchanged.
    if (unix_name == nullptr) return path.string();
    const std::wstring full = std::filesystem::absolute(path).wstring();
    char* name = unix_name(full.c_str());
    if (name == nullptr) return path.string();
    std::string out(name);
    ::HeapFree(::GetProcessHeap(), 0, name);
    return out;
}

}  // namespace ravo::test
