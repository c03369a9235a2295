#include "platform/windows/spawn.h"

#include <windows.h>

#include "platform/windows/browser_rules.h"

namespace ravo::platform::windows {
namespace {

// An inheritable copy of `handle`, made for one CreateProcessW call only.
Result<UniqueHandle> inheritable_copy(HANDLE handle) {
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, TRUE,
                           DUPLICATE_SAME_ACCESS))
        return std::unexpected(last_error());
    return UniqueHandle(copy);
}

// PROC_THREAD_ATTRIBUTE_HANDLE_LIST: exactly these handles are inherited,
// whatever else of this process is inheritable at the moment.
class HandleList {
public:
    Result<void> init(std::vector<HANDLE> handles) {
        handles_ = std::move(handles);
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
            list_ = nullptr;
            return std::unexpected(last_error());
        }
        if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                         handles_.size() * sizeof(HANDLE), nullptr, nullptr))
            return std::unexpected(last_error());
        return {};
    }
    ~HandleList() {
        if (list_) ::DeleteProcThreadAttributeList(list_);
    }
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    std::vector<HANDLE> handles_;
    std::vector<char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

bool usable(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

}  // namespace

Result<SpawnedChild> spawn_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 const ChildStreams& streams, ChildConsole console, void* job) {
    UniqueHandle copies[3];
    HANDLE given[3] = {streams.in, streams.out, streams.err};
    std::vector<HANDLE> inherited;
    for (int i = 0; i < 3; ++i) {
        if (!usable(given[i])) continue;
        auto copy = inheritable_copy(given[i]);
        if (!copy) return std::unexpected(copy.error());
        copies[i] = std::move(*copy);
        inherited.push_back(copies[i].get());
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    DWORD flags = CREATE_UNICODE_ENVIRONMENT;
    HandleList handle_list;
    if (!inherited.empty()) {
        if (auto listed = handle_list.init(inherited); !listed) return std::unexpected(listed.error());
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = copies[0].get();
        startup.StartupInfo.hStdOutput = copies[1].get();
        startup.StartupInfo.hStdError = copies[2].get();
        startup.lpAttributeList = handle_list.get();
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    if (console == ChildConsole::hidden) flags |= CREATE_NO_WINDOW;
    if (job) flags |= CREATE_SUSPENDED;

    const std::wstring& wide_program = program.native();
    std::wstring line = widen(command_line(narrow(wide_program), args));
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(wide_program.c_str(), line.data(), nullptr, nullptr, inherited.empty() ? FALSE : TRUE,
                          flags, nullptr, nullptr, &startup.StartupInfo, &process))
        return std::unexpected(last_error());
    SpawnedChild child{UniqueHandle(process.hProcess), process.dwProcessId};
    UniqueHandle thread(process.hThread);
    if (job) {
        if (!::AssignProcessToJobObject(job, process.hProcess)) {
            auto error = last_error();
            ::TerminateProcess(process.hProcess, 1);
            return std::unexpected(error);
        }
        ::ResumeThread(process.hThread);
    }
    return child;
}

}  // namespace ravo::platform::windows
