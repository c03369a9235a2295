// A second instance of the client, as far as the state files go: changes
// the settings or the history of the profile below <roaming> and <local>
// through the same calls the client makes, once a line arrives on stdin so
// that two of them start together.
//
//   state_writer <roaming> <local> settings <tag> <count>
//       appends <count> filters with the values <tag> * 10000 + 0, 1, ...
//   state_writer <roaming> <local> history <tag> <count>
//       pushes <count> history entries titled "<tag>-0", "<tag>-1", ...
//
// Exit code 0 when every change was saved, 1 at the first failure (its
// text on stderr), 2 for a usage error.
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "state/history.h"
#include "state/managed_state.h"
#include "state/settings.h"
#include "support/events.h"
#include "support/file_access.h"
#include "test_support/arguments.h"

namespace {

using namespace ravo;

class NoEvents : public EventSink {
public:
    void emit(std::string_view, std::string) override {}
};

int failed(const AppError& error) {
    std::fprintf(stderr, "%s\n", error.display().c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args = test::utf8_arguments(argc, argv);
    if (args.size() != 6) return 2;
    const std::string& what = args[3];
    const int tag = std::stoi(args[4]);
    const int count = std::stoi(args[5]);
    auto managed = state::ManagedState::create_with(
        state::app_paths_below(files::path_from_utf8(args[1]), files::path_from_utf8(args[2])));
    if (!managed) return failed(managed.error());
    state::AppHandle app(*managed, std::make_shared<NoEvents>());

    std::string go;
    std::getline(std::cin, go);
    for (int i = 0; i < count; ++i) {
        if (what == "settings") {
            auto saved = state::update_config(app.paths(), [&](state::AppConfig& c) -> Result<void> {
                c.filters.push_back({state::FilterField::score, state::FilterOp::eq, double(tag * 10000 + i)});
                return {};
            });
            if (!saved) return failed(saved.error());
        } else if (what == "history") {
            auto entry = state::new_history_entry("render", std::to_string(tag) + "-" + std::to_string(i), "", "done",
                                                  std::nullopt);
            if (auto pushed = state::push_history(app, std::move(entry)); !pushed) return failed(pushed.error());
        } else {
            return 2;
        }
    }
    return 0;
}
