#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets.h"
#include "shell/embedded.h"
#include "shell/grants.h"

namespace ravo::shell {

// The one window the application declares. Settings not listed here stay
// at the shell's defaults (resizable, decorated, visible and focused when
// created, no maximum size).
struct WindowConfig {
    std::string label;
    std::string page;  // the embedded page the window opens, e.g. "/index.html"
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool centered = true;
    bool resizable = true;
};

struct CspDirective {
    std::string name;
    std::vector<std::string> sources;
};

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    bool operator==(const SemanticVersion&) const = default;
};
// "MAJOR.MINOR.PATCH" with no pre-release or build part.
std::optional<SemanticVersion> parse_version(std::string_view text);

struct PackageInfo {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// The constant description of the application that the shell starts from.
// Built once, before the event loop runs; never changed afterwards.
struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    std::vector<CspDirective> csp;
    PackageInfo package;
    std::optional<RgbaImage> default_window_icon;
    GrantTable grants;
    EmbeddedAssets assets;

    const WindowConfig* window(std::string_view label) const;
};

// The origin under which the shell serves the embedded page. WebKitGTK
// serves it through a URI scheme of our own; WebView2 answers the requests
// of one host name, in the plain HTTP form.
inline constexpr std::string_view app_scheme = "ravo";
#ifdef _WIN32
inline constexpr std::string_view app_origin = "http://ravo.localhost";
#else
inline constexpr std::string_view app_origin = "ravo://localhost";
#endif

// Builds the context from constants and the given assets. Throws only on
// what cannot happen with those constants (an unparsable version), which
// start-up treats as a failed context creation.
AppContext build_app_context(EmbeddedAssets assets);

// The policy text sent with `page`: the directives joined by "; ", each
// name followed by its sources, and the page's script hashes appended to
// "script-src".
std::string csp_text(const AppContext& context, std::string_view page);

}  // namespace ravo::shell
