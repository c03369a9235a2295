/*
 * Starts Windows child processes through CreateProcessW and passes on only the requested standard
 * handles, as inheritable duplicates named in a handle-list attribute. spawn_child duplicates each
 * usable stream handle, builds the attribute list and creates the process, suspended when a job is
 * given so that it can be assigned first. It returns the process handle and id. run_child builds
 * on it: it either releases the child at once, lets the child share this process's standard
 * streams, or routes stdout and stderr through pipes that are drained on two threads before it
 * reads the exit code.
 */
#include "platform/windows/spawn.h"

#include <windows.h>

#include <thread>

#include "platform/windows/browser_rules.h"

namespace ravo::platform::windows {
namespace {

// An inheritable copy of `handle`, made for one CreateProcessW call only.
Result<UniqueHandle> inheritable_copy(HANDLE handle) {
    HANDLE copy = nullptr;
    // The copy is made in this same process with inheritance on and the same access, so the
    // caller's handle itself never becomes inheritable; the UniqueHandle closes the copy after the
    // spawn.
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
        // The attribute keeps a pointer to this array rather than a copy of it, so the handles are
        // held as a member until the list is deleted.
        handles_ = std::move(handles);
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
            // list_ is cleared so that the destructor never deletes a list that was never
            // initialised.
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

// GetStdHandle can give either null or INVALID_HANDLE_VALUE for a missing stream, and both mean
// there is nothing to pass on.
bool usable(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

// Reads until ReadFile fails or returns zero bytes, which on a pipe happens once every write end
// is closed.
std::string read_all(HANDLE pipe) {
    std::string out;
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) out.append(buffer, got);
    return out;
}

// An anonymous pipe whose ends this process does not let any child inherit.
Result<void> make_pipe(UniqueHandle& read, UniqueHandle& write) {
    HANDLE ends[2];
    // Null security attributes leave both ends non-inheritable, so the child receives only
    // spawn_child's duplicate of the write end.
    if (!::CreatePipe(&ends[0], &ends[1], nullptr, 0)) return std::unexpected(last_error());
    read.reset(ends[0]);
    write.reset(ends[1]);
    return {};
}

}  // namespace

Result<SpawnedChild> spawn_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 const ChildStreams& streams, ChildConsole console, void* job) {
    UniqueHandle copies[3];
    HANDLE given[3] = {streams.in, streams.out, streams.err};
    std::vector<HANDLE> inherited;
    // Index 0, 1 and 2 are stdin, stdout and stderr. A stream that is not usable gets no copy, and
    // its slot in STARTUPINFO stays null.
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
    // With no stream to pass on, no attribute list is built and handle inheritance is off, so the
    // child inherits nothing.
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
    // The child starts suspended so that it is in the job before it runs any code or starts
    // processes of its own.
    if (job) flags |= CREATE_SUSPENDED;

    const std::wstring& wide_program = program.native();
    // The UTF-8 command line is widened into a mutable string because CreateProcessW may write
    // into its command-line buffer.
    std::wstring line = widen(command_line(narrow(wide_program), args));
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(wide_program.c_str(), line.data(), nullptr, nullptr, inherited.empty() ? FALSE : TRUE,
                          flags, nullptr, nullptr, &startup.StartupInfo, &process))
        return std::unexpected(last_error());
    SpawnedChild child{UniqueHandle(process.hProcess), process.dwProcessId};
    // The thread handle is wrapped so that it is closed on every return; only the process handle
    // goes back to the caller.
    UniqueHandle thread(process.hThread);
    if (job) {
        // If the job refuses the child, the still-suspended child is terminated, so it never runs
        // outside the job.
        if (!::AssignProcessToJobObject(job, process.hProcess)) {
            auto error = last_error();
            ::TerminateProcess(process.hProcess, 1);
            return std::unexpected(error);
        }
        ::ResumeThread(process.hThread);
    }
    return child;
}

Result<ChildRun> run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                           ChildConsole console, ChildWait wait) {
    const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    ChildRun run;
    if (wait == ChildWait::no) {
        auto child = spawn_child(program, args, {}, console);
        if (!child) return std::unexpected(child.error());
        // The child's process handle closes when the SpawnedChild goes out of scope; the ChildRun
        // holds only a zero exit code and empty strings.
        return run;  // released at once
    }

    UniqueHandle out_read, out_write, err_read, err_write;
    // Without capture, the child gets copies of this process's own standard handles.
    ChildStreams streams{in, ::GetStdHandle(STD_OUTPUT_HANDLE), ::GetStdHandle(STD_ERROR_HANDLE)};
    if (wait == ChildWait::capture_output) {
        if (auto made = make_pipe(out_read, out_write); !made) return std::unexpected(made.error());
        if (auto made = make_pipe(err_read, err_write); !made) return std::unexpected(made.error());
        streams.out = out_write.get();
        streams.err = err_write.get();
    }
    auto child = spawn_child(program, args, streams, console);
    if (!child) return std::unexpected(child.error());
    if (wait == ChildWait::capture_output) {
        // The write ends held here must close first, or read_all never sees the pipe end, because
        // this process would still count as a writer.
        out_write.reset();
        err_write.reset();
        // Both pipes are drained at once so that a child filling one of
        // them never blocks on it while we wait on the other.
        std::thread err_reader([&] { run.standard_error = read_all(err_read.get()); });
        run.standard_output = read_all(out_read.get());
        err_reader.join();
    }
    ::WaitForSingleObject(child->process.get(), INFINITE);
    DWORD code = 0;
    if (!::GetExitCodeProcess(child->process.get(), &code)) return std::unexpected(last_error());
    run.exit_code = code;
    return run;
}

}  // namespace ravo::platform::windows
