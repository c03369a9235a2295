/*
 * Builds the application's fixed AppContext from constants: the product strings, the single "main"
 * window and the content security policy. It adds the package version parsed from its text, the
 * default icon and grants, and the embedded assets passed in. csp_text later turns the policy list
 * into the header value for one page, adding that page's script hashes.
 */
#include "shell/context.h"

#include <charconv>
#include <stdexcept>

#include "state/settings.h"

namespace ravo::shell {
namespace {

std::optional<std::uint64_t> parse_number(std::string_view text) {
    // Rejects empty text and leading zeros, so "0" passes but "01" and "" do not.
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars must consume the whole text and the value must fit in 64 bits, so "3a", "-1" and
    // a 21-digit number all fail.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::vector<CspDirective> content_security_policy() {
    const std::string service_origin(state::default_service_origin);
    const std::string own_origin(app_origin);
    // csp_text emits the directives in this order.
    return {
        {"default-src", {"'self'"}},
        // The command bridge lives in our own origin; the service, GitHub's API,
        // site and release downloads, and loopback servers are what the
        // page may be pointed at.
        {"connect-src",
         {own_origin, service_origin, "https://api.github.com", "https://github.com",
          "https://objects.githubusercontent.com", "http://127.0.0.1:*", "ws://127.0.0.1:*"}},
        // The avatar image comes from any https address.
        {"img-src", {"'self'", "data:", own_origin, "https:"}},
        {"style-src", {"'self'", "'unsafe-inline'"}},
        {"font-src", {"'self'", "data:"}},
        {"script-src", {"'self'"}},
    };
}

}  // namespace

std::optional<SemanticVersion> parse_version(std::string_view text) {
    auto dot1 = text.find('.');
    if (dot1 == std::string_view::npos) return std::nullopt;
    auto dot2 = text.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos) return std::nullopt;
    auto major = parse_number(text.substr(0, dot1));
    auto minor = parse_number(text.substr(dot1 + 1, dot2 - dot1 - 1));
    auto patch = parse_number(text.substr(dot2 + 1));
    if (!major || !minor || !patch) return std::nullopt;
    return SemanticVersion{*major, *minor, *patch};
}

const WindowConfig* AppContext::window(std::string_view label) const {
    // Returns the first window with that label, or null. The pointer points into windows and stays
    // valid only while that vector is unchanged.
    for (const auto& w : windows)
        if (w.label == label) return &w;
    return nullptr;
}

AppContext build_app_context(EmbeddedAssets assets) {
    constexpr std::string_view version_text = "0.1.0";
    auto version = parse_version(version_text);
    // The literal "0.1.0" parses to 0, 1 and 0, so the throw is reached only if the literal
    // becomes text that parse_version rejects.
    if (!version) throw std::runtime_error("invalid package version 0.1.0");

    WindowConfig main_window;
    main_window.label = "main";
    main_window.page = "/index.html";
    main_window.title = "Ravo";
    main_window.width = 1180;
    main_window.height = 760;
    main_window.min_width = 760;
    main_window.min_height = 640;

    return AppContext{
        .product_name = "Ravo Desktop Client",
        .version = std::string(version_text),
        .identifier = "tiv.ravo.desktop",
        .windows = {main_window},
        .csp = content_security_policy(),
        .package =
            PackageInfo{
                .name = "Ravo Desktop Client",
                .version = *version,
                .authors = "Ravo",
                .description = "Desktop client for Ravo auto rendering and contributed render workers",
                .package_name = "ravo_desktop_client",
            },
        .default_window_icon = default_window_icon(),
        .grants = GrantTable::application_defaults(),
        .assets = std::move(assets),
    };
}

std::string csp_text(const AppContext& context, std::string_view page) {
    std::string out;
    // Two directives give e.g. "default-src 'self'; script-src 'self' <hash>", each source
    // preceded by one space.
    for (const auto& directive : context.csp) {
        if (!out.empty()) out += "; ";
        out += directive.name;
        for (const auto& source : directive.sources) out += " " + source;
        // Only the directive named exactly "script-src" receives the page's hashes, after its
        // fixed sources.
        if (directive.name == "script-src")
            for (const auto& hash : context.assets.hashes_for(page)) out += " " + hash;
    }
    return out;
}

}  // namespace ravo::shell
