// Hidden child processes: the probe program started through the spawn
// helper (as the system tools are) and through ChildProcess (as the
// renderer is), under Wine.
#include "platform/child_process.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/windows/spawn.h"
#include "platform/windows/win32.h"
#include "probe.h"

namespace ravo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ends_within;
using test::kind_of;
using test::open_process;
using test::Probe;
using test::report_values;
using test::StrayHandles;
using windows::ChildConsole;
using windows::ChildWait;
using windows::narrow;
using windows::run_child;

// Reads the overlapped read end of an output pipe, with a time limit.
class PipeReader {
public:
    // The event is manual-reset and starts unsignalled; read_some passes it in each OVERLAPPED, so
    // the wait there returns when that one read completes.
    explicit PipeReader(OwnedHandle pipe) : pipe_(std::move(pipe)), event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

    // Until `needle` has been read, or (empty needle) the writers have all
    // gone. False when `limit` passes first.
    bool read_until(std::string_view needle, std::chrono::milliseconds limit = 20s) {
        // A single deadline covers every read of this call: each read_some is given only the
        // milliseconds still left, not the full limit again.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // With an empty needle the loop runs until every writer has gone, and then returns true.
        // With a needle such as "end -\n" it searches all text read so far, so a needle split
        // across two reads is still found.
        while (needle.empty() ? !ended_ : text_.find(needle) == std::string::npos) {
            // Only a non-empty needle reaches this with ended_ set: the stream closed before the
            // needle arrived, which counts as failure.
            if (ended_) return false;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // read_some returns false only when its wait timed out, so a slow writer ends the call
            // here instead of blocking past the deadline.
            if (left <= 0ms || !read_some(static_cast<DWORD>(left.count()))) return false;
        }
        return true;
    }
    bool ended() const { return ended_; }
    const std::string& text() const { return text_; }

private:
    // Returns true when a read finished in time or the pipe was found broken, and false when
    // wait_ms passed first. Received bytes are appended to text_ and ended_ is set once no writer
    // is left.
    bool read_some(DWORD wait_ms) {
        // buffer and overlapped live on this stack frame, so the read must have fully finished or
        // been cancelled before the function returns.
        char buffer[65536];
        OVERLAPPED overlapped{};
        overlapped.hEvent = event_.get();
        DWORD got = 0;
        // No byte count is passed: with an OVERLAPPED the count is taken from GetOverlappedResult,
        // even when ReadFile completes at once and signals the event.
        if (!::ReadFile(pipe_.get(), buffer, sizeof buffer, nullptr, &overlapped) &&
            ::GetLastError() != ERROR_IO_PENDING) {
            ended_ = true;  // broken pipe: every writer has gone
            return true;
        }
        // A read that completes without waiting still signals the event, so this returns at once
        // in that case.
        const bool in_time = ::WaitForSingleObject(event_.get(), wait_ms) == WAIT_OBJECT_0;
        // The timed-out read is cancelled. GetOverlappedResult below then waits (last argument
        // TRUE) until the cancel has taken effect, so the system never writes into buffer after
        // this frame is gone.
        if (!in_time) ::CancelIoEx(pipe_.get(), &overlapped);
        // A read that completed just as it was cancelled still succeeds here, and its bytes are
        // kept. A failure other than ERROR_OPERATION_ABORTED, such as a broken pipe, means no
        // writer is left.
        if (::GetOverlappedResult(pipe_.get(), &overlapped, &got, TRUE)) text_.append(buffer, got);
        else if (::GetLastError() != ERROR_OPERATION_ABORTED) ended_ = true;
        return in_time;
    }

    // The read end has to be opened for overlapped I/O, because read_some passes an OVERLAPPED and
    // waits on its event.
    OwnedHandle pipe_;
    windows::UniqueHandle event_;
    std::string text_;
    bool ended_ = false;
};

// A child of ChildProcess::start with both output streams piped to us.
struct Started {
    // The child process is driven through this pointer; out and err read its stdout and stderr.
    std::unique_ptr<ChildProcess> child;
    PipeReader out;
    PipeReader err;
};

// Returns null, after recording a test failure, when a pipe or the child cannot be made.
std::unique_ptr<Started> start(const fs::path& program, const std::vector<std::string>& args) {
    auto out = make_output_pipe();
    auto err = make_output_pipe();
    EXPECT_TRUE(out && err);
    if (!out || !err) return nullptr;
    auto child = ChildProcess::start(program, args, out->write, err->write);
    EXPECT_TRUE(child) << child.error().display();
    if (!child) return nullptr;
    // Our write ends are closed only after the child has started. While we hold a writer the pipe
    // never breaks, and read_until("") would wait until its limit.
    out->write.close();
    err->write.close();
    return std::make_unique<Started>(
        Started{std::move(*child), PipeReader(std::move(out->read)), PipeReader(std::move(err->read))});
}

// Waits for the exit as run_renderer does (the exit signal), then reaps.
Result<int> wait_and_reap(ChildProcess& child, std::chrono::milliseconds limit = 20s) {
    // The wait and the reap are two separate steps: the exit signal only tells that the child
    // ended, and reap then collects its code.
    auto signal = child.exit_signal();
    if (!signal) return std::unexpected(signal.error());
    // limit is converted to a DWORD of milliseconds; with the 20s default that is 20000.
    if (::WaitForSingleObject(signal->get(), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0)
        return fail(ErrorKind::process, "the child did not exit in time");
    return child.reap();
}

TEST(WindowsChildProcess, ArgumentsArriveExactly) {
    struct Case {
        const char* why;
        std::string argument;
    };
    // Each case is one argument, and the whole list goes in a single command line. The two empty
    // values next to each other check that neither is dropped and that they are not merged.
    const Case cases[] = {
        {"an empty value must not vanish", ""},
        {"a second empty value, next to the first", ""},
        {"a lone space is one argument", " "},
        {"spaces inside", "two  words "},
        {"a tab splits unless quoted", "a\tb"},
        {"a lone quote", "\""},
        {"quotes inside, escaped", "say \"hi\" now"},
        {"a backslash before a quote is doubled, the quote escaped", "\\\""},
        {"three backslashes and a quote", "a\\\\\\\"b"},
        {"a trailing backslash without quoting stays one", "C:\\renders\\"},
        {"a trailing backslash inside quotes must not escape the closing quote", "C:\\Program Files\\Ravo\\"},
        {"UNC path with a space and a trailing backslash", "\\\\server\\share\\folder name\\"},
        {"long-path prefix", "\\\\?\\C:\\very\\long path"},
        {"non-ASCII, a CJK letter and one outside the BMP",
         "J\xc3\xbcrgen \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xb5"},
        {"shell characters are not interpreted", "&|<>^%PATH%!$(x);`'"},
        {"a line feed is kept", "line\nfeed"},
        {"a plain option", "--width"},
    };
    Probe probe;
    const std::string program = narrow(probe.path().native());
    // Reversed runs put the last case first, so each argument is checked both at the end of the
    // line and at the front.
    for (const bool reversed : {false, true}) {
        // Every argument once at the end of the command line, once at the front.
        std::vector<std::string> args;
        for (const auto& c : cases) args.push_back(c.argument);
        if (reversed) std::reverse(args.begin(), args.end());
        // The child's argv should be the program path, "args", then the arguments in the order
        // they were sent.
        std::vector<std::string> want{program, "args"};
        want.insert(want.end(), args.begin(), args.end());
        // The mode word goes in front only after want is built, so it stands before the cases in
        // both orders.
        args.insert(args.begin(), "args");

        auto run = run_child(probe.path(), args, ChildConsole::hidden, ChildWait::capture_output);
        ASSERT_TRUE(run) << run.error().display();
        EXPECT_EQ(run->exit_code, 0u) << run->standard_error;
        // crt is the C runtime's parse of the line and shell is CommandLineToArgvW's. Both must
        // give back every argument exactly.
        for (const char* reader : {"crt", "shell"}) {
            const auto got = report_values(run->standard_output, reader, true);
            ASSERT_EQ(got.size(), want.size()) << reader << ":\n" << run->standard_output;
            EXPECT_EQ(got[0], program) << reader;
            for (std::size_t i = 0; i < std::size(cases); ++i) {
                // Example with 17 cases, reversed: case 0 was sent last, so it is at got[2 + 16].
                const std::size_t at = reversed ? std::size(cases) - 1 - i : i;
                EXPECT_EQ(got[2 + at], cases[i].argument) << reader << ": " << cases[i].why;
            }
        }
        // The module path the child reports for itself is the same path that was started.
        EXPECT_EQ(report_values(run->standard_output, "module", true), std::vector<std::string>{program});
    }
}

TEST(WindowsChildProcess, ExitCodesAndBothStreams) {
    struct Case {
        const char* why;
        std::vector<std::string> args;
        std::uint32_t code;
        std::string out;
        std::string err;
    };
    // 1 << 20 is 1048576 bytes, the same count the flood case passes.
    const std::string megabyte(1 << 20, 'x');
    const std::vector<Case> cases = {
        {"success", {"exit", "0", "done\n", "note\n"}, 0, "done\n", "note\n"},
        {"failure, output only on stderr", {"exit", "1", "", "went wrong\n"}, 1, "", "went wrong\n"},
        {"a code that is neither 0 nor 1; bytes as written, CR LF kept", {"exit", "42", "a\r\nb", "c\r\n"}, 42,
         "a\r\nb", "c\r\n"},
        {"255 is a code, not a signal", {"exit", "255", "x", ""}, 255, "x", ""},
        {"the top bit set", {"exit", "0xC0000005", "", ""}, 0xC0000005u, "", ""},
        {"a real access violation ends with its status", {"crash"}, 0xC0000005u, "", "about to crash\n"},
        {"a megabyte on each stream at once never blocks the child", {"flood", "1048576"}, 0, megabyte, megabyte},
    };
    Probe probe;
    // Each case runs twice, first through the spawn helper and then through ChildProcess, and the
    // two must agree on code and bytes.
    for (const auto& c : cases) {
        // The spawn helper, as the system tools run.
        auto run = run_child(probe.path(), c.args, ChildConsole::hidden, ChildWait::capture_output);
        ASSERT_TRUE(run) << c.why << ": " << run.error().display();
        EXPECT_EQ(run->exit_code, c.code) << c.why;
        EXPECT_EQ(run->standard_output, c.out) << c.why;
        EXPECT_EQ(run->standard_error, c.err) << c.why;

        // ChildProcess, as the renderer runs.
        auto started = start(probe.path(), c.args);
        ASSERT_TRUE(started) << c.why;
        // stderr is drained on its own thread while stdout is read here. The flood child
        // alternates 4096-byte writes to both streams, so reading only one pipe would let the
        // other fill up and block the child.
        std::thread err_reader([&] { started->err.read_until(""); });
        EXPECT_TRUE(started->out.read_until("")) << c.why;
        err_reader.join();
        EXPECT_TRUE(started->err.ended()) << c.why;
        // The code is read only after both streams have ended. It must then match the one the
        // spawn helper reported.
        auto code = wait_and_reap(*started->child);
        ASSERT_TRUE(code) << c.why << ": " << code.error().display();
        // The int code is cast to unsigned before comparing: 0xC0000005 does not fit in a positive
        // int, so it only compares equal as unsigned.
        EXPECT_EQ(static_cast<std::uint32_t>(*code), c.code) << c.why;
        EXPECT_EQ(started->out.text(), c.out) << c.why;
        EXPECT_EQ(started->err.text(), c.err) << c.why;
    }
}

TEST(WindowsChildProcess, MissingProgramIsAnIoError) {
    Probe probe;
    // The missing path has a space and a non-ASCII letter, so the error must come from the file
    // being absent, not from how the path is encoded.
    const fs::path missing = probe.dir() / L"nicht da \u00fc.exe";
    auto run = run_child(missing, {"x"}, ChildConsole::hidden, ChildWait::capture_output);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().kind, ErrorKind::io);
    // Error 2 is ERROR_FILE_NOT_FOUND from the system.
    EXPECT_TRUE(run.error().message.ends_with("(os error 2)")) << run.error().message;

    auto out = make_output_pipe();
    ASSERT_TRUE(out);
    // One write end serves as both stdout and stderr; the start must still fail with the same kind
    // of error.
    auto child = ChildProcess::start(missing, {"x"}, out->write, out->write);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().kind, ErrorKind::io);
    EXPECT_TRUE(child.error().message.ends_with("(os error 2)")) << child.error().message;
}

// A hidden child gets a console of its own that has no window. Under Wine
// without a display no console has a window; there the console itself
// shows that the flag was given, as Wine gives none at all to a child that
// a program without a console starts with the default settings.
TEST(WindowsChildProcess, HiddenChildHasNoConsoleWindow) {
    // The order is the window report first, then the console report, as seen concatenates them.
    const std::vector<std::string> hidden{"no", "yes"};
    const auto seen = [](const std::string& report) {
        auto window = report_values(report, "window");
        auto console = report_values(report, "console");
        window.insert(window.end(), console.begin(), console.end());
        return window;
    };
    Probe probe;
    auto run = run_child(probe.path(), {"console"}, ChildConsole::hidden, ChildWait::capture_output);
    ASSERT_TRUE(run) << run.error().display();
    EXPECT_EQ(seen(run->standard_output), hidden) << run->standard_output;

    auto started = start(probe.path(), {"console"});
    ASSERT_TRUE(started);
    EXPECT_TRUE(started->out.read_until(""));
    EXPECT_TRUE(wait_and_reap(*started->child));
    EXPECT_EQ(seen(started->out.text()), hidden) << started->out.text();
}

TEST(WindowsChildProcess, OnlyTheStandardStreamsReachTheChild) {
    Probe probe;
    const fs::path marker = probe.dir() / L"marker \u00fc.txt";
    // The child should see the same kind of stdin as this test process has.
    const std::string our_stdin = kind_of(::GetStdHandle(STD_INPUT_HANDLE));

    {  // ChildProcess: our stdin and the two pipes, nothing else.
        StrayHandles stray(marker);
        ASSERT_TRUE(stray.made());
        // The probe is asked whether the handle value from stray.file_value() refers to the marker
        // file inside the child. With "stay" it keeps running afterwards, so it is still alive
        // when the stray pipe is checked.
        auto started = start(probe.path(), {"streams", "stay", narrow(marker.native()), stray.file_value()});
        ASSERT_TRUE(started);
        // "end -\n" is the probe's last report line before it sleeps, so the whole report is there
        // once it is seen.
        ASSERT_TRUE(started->out.read_until("end -\n")) << started->out.text() << started->err.text();
        const std::string& report = started->out.text();
        EXPECT_EQ(report_values(report, "stdin"), std::vector<std::string>{our_stdin});
        EXPECT_EQ(report_values(report, "stdout"), std::vector<std::string>{"pipe"});
        EXPECT_EQ(report_values(report, "stderr"), std::vector<std::string>{"pipe"});
        EXPECT_EQ(report_values(report, stray.file_value()), std::vector<std::string>{"absent"}) << report;
        EXPECT_FALSE(stray.pipe_held_by_a_child()) << "a stray pipe end reached the child";
        // The child is sleeping in stay mode, so it is killed before the reap.
        started->child->kill_tree();
        EXPECT_TRUE(wait_and_reap(*started->child));
    }
    {  // The spawn helper, capturing: the same three.
        StrayHandles stray(marker);
        ASSERT_TRUE(stray.made());
        auto run = run_child(probe.path(), {"streams", "exit", narrow(marker.native()), stray.file_value()},
                             ChildConsole::hidden, ChildWait::capture_output);
        ASSERT_TRUE(run) << run.error().display();
        EXPECT_EQ(report_values(run->standard_output, "stdin"), std::vector<std::string>{our_stdin});
        EXPECT_EQ(report_values(run->standard_output, "stdout"), std::vector<std::string>{"pipe"});
        EXPECT_EQ(report_values(run->standard_output, stray.file_value()), std::vector<std::string>{"absent"});
    }
    {  // The probe sees a handle that was inherited: a plain CreateProcessW
       // with inheritance on and no list hands over both stray handles.
        StrayHandles stray(marker);
        ASSERT_TRUE(stray.made());
        auto out = make_output_pipe();
        ASSERT_TRUE(out);
        HANDLE write = nullptr;
        // The copy is made inheritable so that plain inheritance without a list really passes this
        // write end on.
        ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), out->write.get(), ::GetCurrentProcess(), &write, 0, TRUE,
                                      DUPLICATE_SAME_ACCESS));
        windows::UniqueHandle write_copy(write);
        std::wstring line = L"\"" + probe.path().native() + L"\" streams stay \"" + marker.native() + L"\" " +
                            windows::widen(stray.file_value());
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = write;
        startup.hStdError = write;
        PROCESS_INFORMATION process{};
        // Inheritance is on and no handle list is given, so every inheritable handle of this
        // process, the stray ones included, goes to the child.
        ASSERT_TRUE(::CreateProcessW(probe.path().c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                     nullptr, nullptr, &startup, &process));
        windows::UniqueHandle child(process.hProcess), thread(process.hThread);
        // Both of our writers are closed, so only the child holds the pipe and the reader sees the
        // end once the child is gone.
        write_copy.reset();
        out->write.close();
        PipeReader reader(std::move(out->read));
        EXPECT_TRUE(reader.read_until("end -\n")) << reader.text();
        EXPECT_EQ(report_values(reader.text(), stray.file_value()), std::vector<std::string>{"inherited"});
        EXPECT_TRUE(stray.pipe_held_by_a_child());
        ::TerminateProcess(child.get(), 1);
        // The probe was in stay mode; it ends only because of the TerminateProcess call above.
        EXPECT_TRUE(ends_within(child.get(), 20s));
    }
}

// The probe started with a child of its own ("grandchild stay|linger"),
// and a handle of that grandchild.
struct Family {
    std::unique_ptr<Started> started;
    windows::UniqueHandle grandchild;
};

Family start_family(const Probe& probe, const std::string& mode) {
    // The grandchild handle starts empty and is filled only once the id has been read.
    Family family{start(probe.path(), {"grandchild", mode}), {}};
    if (!family.started) return family;
    // The grandchild's id is the first line the child writes, so one line is enough.
    EXPECT_TRUE(family.started->out.read_until("\n")) << family.started->err.text();
    const auto ids = report_values(family.started->out.text(), "grandchild");
    EXPECT_EQ(ids.size(), 1u) << family.started->out.text();
    // Exactly one id is expected; otherwise the grandchild handle stays empty and the tests'
    // valid() checks fail.
    if (ids.size() == 1) family.grandchild = open_process(ids[0]);
    return family;
}

TEST(WindowsChildProcess, KillTreeEndsTheGrandchild) {
    Probe probe;
    {  // A cancel: the child and the grandchild it started, both holding the pipes.
        auto family = start_family(probe, "stay");
        ASSERT_TRUE(family.grandchild.valid());
        auto& started = *family.started;
        // The child is still sleeping in stay mode, so the kill is what ends it, with exit code 1.
        started.child->kill_tree();
        auto code = wait_and_reap(*started.child);
        ASSERT_TRUE(code) << code.error().display();
        EXPECT_EQ(*code, 1);
        EXPECT_TRUE(ends_within(family.grandchild.get(), 20s)) << "the grandchild outlived the kill";
        // Nobody is left holding the output streams.
        EXPECT_TRUE(started.out.read_until("", 10s));
        EXPECT_TRUE(started.err.read_until("", 10s));
    }
    {  // A child that exits, leaving its own child running: ended with it.
        auto family = start_family(probe, "linger");
        ASSERT_TRUE(family.grandchild.valid());
        auto& started = *family.started;
        auto signal = started.child->exit_signal();
        ASSERT_TRUE(signal);
        // In linger mode the child exits 0 by itself right after printing the id.
        ASSERT_TRUE(ends_within(signal->get(), 20s));
        // A zero wait only tests whether the grandchild has already ended; it must still be
        // running.
        EXPECT_FALSE(ends_within(family.grandchild.get(), 0ms)) << "the grandchild should still run";
        // kill_tree runs after the child itself has ended and must still reach the grandchild.
        started.child->kill_tree();
        // The child had already exited on its own, so the reap gives its own code 0, not the
        // kill's code.
        EXPECT_EQ(started.child->reap(), 0);
        EXPECT_TRUE(ends_within(family.grandchild.get(), 20s)) << "the grandchild outlived the kill";
    }
}

TEST(WindowsChildProcess, ReleasingTheChildDoesNotEndIt) {
    Probe probe;
    auto started = start(probe.path(), {"sleep"});
    ASSERT_TRUE(started);
    // The process is opened by id first, so it can still be watched after the ChildProcess object
    // is gone.
    auto process = open_process(std::to_string(started->child->id()));
    ASSERT_TRUE(process.valid());
    started->child.reset();
    // Half a second after the reset the child is still running; the test then ends it itself.
    EXPECT_FALSE(ends_within(process.get(), 500ms));
    ::TerminateProcess(process.get(), 1);
    EXPECT_TRUE(ends_within(process.get(), 20s));
}

}  // namespace
}  // namespace ravo::platform
