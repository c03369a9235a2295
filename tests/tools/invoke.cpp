// Runs back-end commands by name against the profile of this environment's
// folders (XDG_CONFIG_HOME, XDG_DATA_HOME), as the UI would:
//
//   invoke [options] <command> [<JSON object of arguments>]
//   invoke [options] --session
//
// One command: stdout has one line {"result": <JSON>} or {"error": "<text>"},
// then one line {"event": "<name>", "payload": <JSON>} per event emitted
// meanwhile. The runtime stops once the command has answered.
//
// Session: stdin has one command a line, "<command>" or "<command> <JSON
// object>"; each runs once the one before it has answered, and its answer
// is the line {"command": "<command>", "result": <JSON>} (or "error"). Every
// event is printed as its line the moment it is emitted, also between
// commands, so a watcher or a worker session started by one command reports
// what happens while the caller drops files or drives the service. The
// runtime lives until stdin ends. A line that is not a command and a JSON
// object answers {"error": "invalid session line: <line>"} and the session
// goes on.
//
// Results and payloads keep the key order the back end wrote them in.
// stderr: "open-url <url>" and "open-folder <path>" at once, for whatever
// the command hands to the browser or the file manager (nothing is opened
// unless --system-browser is given), so that a test can play the browser.
//
// Options:
//   --folders <roaming> <local>  the per-user folders below these two
//                      instead of the system's (under Wine, where the
//                      known folders cannot be pointed elsewhere)
//   --pick <path>      the file or folder picker answers <path>
//   --cancel-pick      the picker is cancelled
//   --system-browser   hand URLs and folders to the desktop for real
//
// Exit code 0 for a result (or a session that ran to the end of stdin), 1
// for an error, 2 for a usage error.
#include <cstdio>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif
#include <cerrno>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/commands.h"
#include "platform/browser.h"
#include "platform/picker.h"
#include "state/managed_state.h"
#include "support/events.h"
#include "support/file_access.h"
#include "support/files.h"
#include "test_support/arguments.h"
#include "support/runtime.h"

namespace {

using namespace ravo;
using Ordered = nlohmann::ordered_json;

// One line on stdout at a time, whichever thread writes it.
void print_line(const Ordered& line) {
    static std::mutex mutex;
    const std::string text = line.dump() + "\n";
    std::lock_guard lock(mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// A result or payload as the back end wrote it, keys in their order; text
// that is not JSON (it always is) is passed on as a string.
Ordered as_json(const std::string& text) {
    auto value = Ordered::parse(text, nullptr, false);
    return value.is_discarded() ? Ordered(text) : value;
}

Ordered event_line(std::string_view name, const std::string& payload) {
    Ordered line = Ordered::object();
    line["event"] = name;
    line["payload"] = as_json(payload);
    return line;
}

// Keeps the events until asked (one command), or prints each at once (session).
class LineSink final : public EventSink {
public:
    explicit LineSink(bool live) : live_(live) {}
    void emit(std::string_view event, std::string payload_json) override {
        if (live_) return print_line(event_line(event, payload_json));
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(event), std::move(payload_json));
    }
    std::vector<std::pair<std::string, std::string>> take() {
        std::lock_guard lock(mutex_);
        return std::move(events_);
    }

private:
    const bool live_;
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> events_;
};

class ReportingBrowser final : public platform::Browser {
protected:
    Result<void> open_url_impl(std::string_view url) override {
        std::fprintf(stderr, "open-url %.*s\n", static_cast<int>(url.size()), url.data());
        std::fflush(stderr);
        return {};
    }
    Result<void> open_folder_impl(const std::filesystem::path& folder) override {
        std::fprintf(stderr, "open-folder %s\n", files::path_text(folder).c_str());
        std::fflush(stderr);
        return {};
    }
};

class AnsweringPicker final : public platform::Picker {
public:
    explicit AnsweringPicker(std::optional<std::string> answer) : answer_(std::move(answer)) {}

protected:
    Result<std::optional<std::string>> pick_impl(platform::PickerKind, std::string_view) override { return answer_; }

private:
    std::optional<std::string> answer_;
};

int usage() {
    std::fprintf(stderr,
                 "usage: invoke [--folders <roaming> <local>] [--pick <path> | --cancel-pick] [--system-browser] "
                 "(<command> [<json args>] | --session)\n");
    return 2;
}

std::optional<nlohmann::json> parse_args(std::string_view text) {
    if (text.empty()) return nlohmann::json::object();
    auto args = nlohmann::json::parse(text, nullptr, false);
    if (args.is_discarded() || !args.is_object()) return std::nullopt;
    return args;
}

// Dispatches one command and waits for its answer, on whichever thread it
// comes.
app::CommandReply run_command(const app::CommandTable& table, const state::AppHandle& app, std::string_view name,
                              nlohmann::json args) {
    auto answered = std::make_shared<std::promise<app::CommandReply>>();
    auto reply = answered->get_future();
    table.dispatch(app, name, std::move(args), [answered](app::CommandReply r) { answered->set_value(std::move(r)); });
    return reply.get();
}

Ordered answer_line(std::optional<std::string_view> command, const app::CommandReply& answer) {
    Ordered line = Ordered::object();
    if (command) line["command"] = *command;
    if (answer) line["result"] = as_json(*answer);
    else line["error"] = answer.error();
    return line;
}

// Standard input a line at a time, read from its descriptor rather than
// through std::cin or stdin: a stdio read holds the stream's lock while it
// waits, and the fflush(nullptr) done before a child process starts (a
// job's renderer) would wait for the session's next line.
class InputLines {
public:
    // The next line without its "\n"; the last one may lack it. None at the
    // end of input or on a read error.
    std::optional<std::string> next() {
        for (;;) {
            if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            if (ended_) break;
            char chunk[4096];
#ifdef _WIN32
            const int n = ::_read(0, chunk, sizeof chunk);
#else
            const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
#endif
            if (n <= 0) ended_ = true;
            else buffer_.append(chunk, static_cast<std::size_t>(n));
        }
        if (buffer_.empty()) return std::nullopt;
        return std::exchange(buffer_, std::string());
    }

private:
    std::string buffer_;
    bool ended_ = false;
};

void run_session(const app::CommandTable& table, const state::AppHandle& app) {
    InputLines input;
    while (auto next = input.next()) {
        std::string& line = *next;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        const std::size_t space = line.find(' ');
        const std::string name = line.substr(0, space);
        std::string_view rest = space == std::string::npos ? std::string_view() : std::string_view(line).substr(space);
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        auto args = parse_args(rest);
        if (name.empty() || !args) {
            print_line(Ordered{{"error", "invalid session line: " + line}});
            continue;
        }
        print_line(answer_line(name, run_command(table, app, name, std::move(*args))));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> argument = test::utf8_arguments(argc, argv);
    const auto count = argument.size();
    std::vector<std::string> positional;
    std::optional<std::pair<std::string, std::string>> folders;
    bool system_browser = false;
    bool session = false;
#ifdef _WIN32
    // Lines end in "\n" alone, as on Linux, for the callers that read them.
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stdin), _O_BINARY);
#endif
    for (std::size_t i = 1; i < count; ++i) {
        const std::string& arg = argument[i];
        if (arg == "--pick" && i + 1 < count) {
            platform::set_picker(std::make_shared<AnsweringPicker>(argument[++i]));
        } else if (arg == "--folders" && i + 2 < count) {
            folders.emplace(argument[i + 1], argument[i + 2]);
            i += 2;
        } else if (arg == "--cancel-pick") {
            platform::set_picker(std::make_shared<AnsweringPicker>(std::nullopt));
        } else if (arg == "--system-browser") {
            system_browser = true;
        } else if (arg == "--session") {
            session = true;
        } else if (arg.starts_with("--")) {
            return usage();
        } else {
            positional.push_back(arg);
        }
    }
    if (session ? !positional.empty() : (positional.empty() || positional.size() > 2)) return usage();
    std::optional<nlohmann::json> args = nlohmann::json::object();
    if (positional.size() == 2) args = parse_args(positional[1]);
    if (!args) return usage();
    if (!system_browser) platform::set_browser(std::make_shared<ReportingBrowser>());

    auto managed = folders ? state::ManagedState::create_with(state::app_paths_below(
                                 files::path_from_utf8(folders->first), files::path_from_utf8(folders->second)))
                           : state::ManagedState::create();
    if (!managed) {
        print_line(Ordered{{"error", managed.error().display()}});
        return 1;
    }
    auto sink = std::make_shared<LineSink>(session);
    auto runtime = std::make_shared<Runtime>(4);
    state::AppHandle app(*managed, sink, runtime);
    app::CommandTable table;
    app::register_commands(table);

    if (session) {
        run_session(table, app);
        // As the app quits: without joining the tasks still running (a
        // watcher, a worker session), whose files are whole after each write.
        std::fflush(nullptr);
        std::_Exit(0);
    }
    auto answer = run_command(table, app, positional[0], std::move(*args));
    runtime->stop();
    print_line(answer_line(std::nullopt, answer));
    for (auto& [name, payload] : sink->take()) print_line(event_line(name, payload));
    return answer ? 0 : 1;
}
