// Runs one back-end command by name against the profile of this
// environment's folders (XDG_CONFIG_HOME, XDG_DATA_HOME), as the UI would:
//
//   invoke [options] <command> [<JSON object of arguments>]
//
// stdout: one line {"result": <JSON>} or {"error": "<text>"}, then one line
// {"event": "<name>", "payload": <JSON>} per event emitted meanwhile.
// stderr: "open-url <url>" and "open-folder <path>" at once, for whatever
// the command hands to the browser or the file manager (nothing is opened
// unless --system-browser is given), so that a test can play the browser.
//
// Options:
//   --pick <path>      the file or folder picker answers <path>
//   --cancel-pick      the picker is cancelled
//   --system-browser   hand URLs and folders to the desktop for real
//
// Exit code 0 for a result, 1 for an error, 2 for a usage error.
#include <cstdio>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/commands.h"
#include "platform/browser.h"
#include "platform/picker.h"
#include "state/managed_state.h"
#include "support/events.h"
#include "support/runtime.h"

namespace {

using namespace ravo;

class BufferedSink final : public EventSink {
public:
    void emit(std::string_view event, std::string payload_json) override {
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(event), std::move(payload_json));
    }
    std::vector<std::pair<std::string, std::string>> take() {
        std::lock_guard lock(mutex_);
        return std::move(events_);
    }

private:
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
        std::fprintf(stderr, "open-folder %s\n", folder.c_str());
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
    std::fprintf(stderr, "usage: invoke [--pick <path> | --cancel-pick] [--system-browser] <command> [<json args>]\n");
    return 2;
}

// A payload that is not JSON (it always is) is passed on as a string.
nlohmann::json as_json(const std::string& text) {
    auto value = nlohmann::json::parse(text, nullptr, false);
    return value.is_discarded() ? nlohmann::json(text) : value;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> positional;
    bool system_browser = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--pick" && i + 1 < argc) {
            platform::set_picker(std::make_shared<AnsweringPicker>(std::string(argv[++i])));
        } else if (arg == "--cancel-pick") {
            platform::set_picker(std::make_shared<AnsweringPicker>(std::nullopt));
        } else if (arg == "--system-browser") {
            system_browser = true;
        } else if (arg.starts_with("--")) {
            return usage();
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.empty() || positional.size() > 2) return usage();
    auto args = nlohmann::json::object();
    if (positional.size() == 2) {
        args = nlohmann::json::parse(positional[1], nullptr, false);
        if (args.is_discarded() || !args.is_object()) return usage();
    }
    if (!system_browser) platform::set_browser(std::make_shared<ReportingBrowser>());

    auto managed = state::ManagedState::create();
    if (!managed) {
        std::cout << nlohmann::json({{"error", managed.error().display()}}).dump() << "\n";
        return 1;
    }
    auto sink = std::make_shared<BufferedSink>();
    auto runtime = std::make_shared<Runtime>(2);
    state::AppHandle app(*managed, sink, runtime);

    app::CommandTable table;
    app::register_commands(table);
    std::promise<app::CommandReply> answered;
    auto reply = answered.get_future();
    table.dispatch(app, positional[0], std::move(args),
                   [&answered](app::CommandReply r) { answered.set_value(std::move(r)); });
    auto answer = reply.get();
    runtime->stop();

    if (answer) std::cout << nlohmann::json({{"result", as_json(*answer)}}).dump() << "\n";
    else std::cout << nlohmann::json({{"error", answer.error()}}).dump() << "\n";
    for (auto& [name, payload] : sink->take())
        std::cout << nlohmann::json({{"event", name}, {"payload", as_json(payload)}}).dump() << "\n";
    return answer ? 0 : 1;
}
