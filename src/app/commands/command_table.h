#pragma once

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "state/managed_state.h"
#include "support/result.h"

namespace ravo::app {

// A command's answer: its result as JSON text, or the error text the UI
// shows (an AppError's display text, or an argument error).
using CommandReply = std::expected<std::string, std::string>;
using ReplyFn = std::function<void(CommandReply)>;

// The answer of a command that resolves with null: "null", or the error's
// display text.
CommandReply null_or_error(const Result<void>& result);

// Synchronous commands run on the caller's thread (the GTK main thread in
// the app) and answer before returning.
using SyncCommand = std::function<CommandReply(const state::AppHandle&, const nlohmann::json& args)>;
// Asynchronous commands start work on the app's runtime and call `reply`
// exactly once, from whichever thread finishes.
using AsyncCommand = std::function<void(const state::AppHandle&, nlohmann::json args, ReplyFn reply)>;

// The table of command names. Filled once at start-up, then read-only, so
// dispatch may be called from any thread.
class CommandTable {
public:
    void add_sync(std::string name, SyncCommand command);
    void add_async(std::string name, AsyncCommand command);
    bool contains(std::string_view name) const;

    // An unknown name answers "Command <name> not found".
    void dispatch(const state::AppHandle& app, std::string_view name, nlohmann::json args, ReplyFn reply) const;

private:
    struct Entry {
        SyncCommand sync;
        AsyncCommand async;
    };
    std::map<std::string, Entry, std::less<>> commands_;
};

}  // namespace ravo::app
