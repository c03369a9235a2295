/*
 * Keeps named commands, each either synchronous or asynchronous, and routes a call by name. An
 * unknown name answers at once, a synchronous command answers before dispatch returns, and an
 * asynchronous one is handed the reply to call later.
 */
#include "app/commands/command_table.h"

#include <fmt/format.h>

namespace ravo::app {

CommandReply null_or_error(const Result<void>& result) {
    if (!result) return std::unexpected(result.error().display());
    return std::string("null");
}

void CommandTable::add_sync(std::string name, SyncCommand command) {
    // Assignment replaces any earlier entry of the same name, so the last registration wins.
    commands_[std::move(name)] = Entry{std::move(command), nullptr};
}

void CommandTable::add_async(std::string name, AsyncCommand command) {
    commands_[std::move(name)] = Entry{nullptr, std::move(command)};
}

bool CommandTable::contains(std::string_view name) const { return commands_.find(name) != commands_.end(); }

void CommandTable::dispatch(const state::AppHandle& app, std::string_view name, nlohmann::json args,
                            ReplyFn reply) const {
    auto it = commands_.find(name);
    if (it == commands_.end()) {
        reply(std::unexpected(fmt::format("Command {} not found", name)));
        return;
    }
    if (it->second.sync) {
        reply(it->second.sync(app, args));
        return;
    }
    it->second.async(app, std::move(args), std::move(reply));
}

}  // namespace ravo::app
