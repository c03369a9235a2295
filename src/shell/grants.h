#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravo::shell {

// Where a calling page's content comes from: our own embedded assets, or
// anything else (which is granted nothing).
enum class Origin : unsigned char { local, remote };

// One permission for a shell command: the window labels it applies to
// (exact labels, no wildcards), the webview labels (none) and the origin.
struct CommandGrant {
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    Origin origin = Origin::local;
};

// Who is calling: the window and webview labels and the page's origin.
struct Caller {
    std::string_view window;
    std::string_view webview;
    Origin origin = Origin::remote;
};

// The grants of the shell's own commands ("plugin:<group>|<command>"),
// built once before the event loop starts and only read afterwards.
class GrantTable {
public:
    // The application's grants: the default sets of the core groups and of
    // the notification group, each command for the window `main` with local
    // content only.
    static GrantTable application_defaults();

    void grant(std::string name, CommandGrant grant);
    const std::vector<CommandGrant>* find(std::string_view name) const;
    std::size_t size() const { return grants_.size(); }
    const std::map<std::string, std::vector<CommandGrant>, std::less<>>& entries() const { return grants_; }

private:
    std::map<std::string, std::vector<CommandGrant>, std::less<>> grants_;
};

inline constexpr std::string_view shell_command_prefix = "plugin:";

// The check made before any handler runs. Names beginning with "plugin:"
// pass only when granted to this caller; any other name is one of the
// application's own commands and passes. A refusal is the error text the
// page receives: "Command <name> not allowed by ACL".
std::optional<std::string> check_command(const GrantTable& grants, std::string_view name, const Caller& caller);

}  // namespace ravo::shell
