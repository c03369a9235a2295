/*
 * Decides by text alone whether an override path is acceptable, under a Windows grammar and a
 * POSIX grammar. On the Windows side, parse_prefix classifies a path's leading prefix and reports
 * how many bytes it covers. is_absolute and components build on that, and has_parent_segment
 * builds on components. Each grammar's check_override_text hands its three tests to first_refusal,
 * which returns the first refusal in a fixed order. check_native_override_text picks the grammar
 * at compile time.
 */
#include "osu_stable/path_rules.h"

namespace ravo::osu_stable {
namespace {

bool is_sep(char c) { return c == '\\' || c == '/'; }

bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The verbatim kinds begin with "\\?\", device with "\\.\", unc with two separators, a server and
// a share, and disk with a drive letter and a colon.
enum class PrefixKind : std::uint8_t { none, verbatim, verbatim_unc, verbatim_disk, device, unc, disk };

struct Prefix {
    PrefixKind kind = PrefixKind::none;
    std::size_t length = 0;  // bytes of the path the prefix covers
};

// Length of the component starting at `from`, ending at a separator.
std::size_t component_end(std::string_view path, std::size_t from, bool verbatim) {
    // Returns the index of the separator that ends the component, or the path size; in verbatim
    // mode only "\" ends a component, so "/" stays inside it.
    std::size_t i = from;
    while (i < path.size() && !(verbatim ? path[i] == '\\' : is_sep(path[i]))) ++i;
    return i;
}

Prefix parse_prefix(std::string_view path) {
    if (path.starts_with("\\\\?\\")) {
        std::size_t rest = 4;
        if (path.substr(rest).starts_with("UNC\\")) {
            // For "\\?\UNC\srv\share\x" the server ends at index 11 and the share at 17, so the
            // prefix covers "\\?\UNC\srv\share".
            std::size_t server_end = component_end(path, rest + 4, true);
            std::size_t share_end = server_end < path.size() ? component_end(path, server_end + 1, true) : server_end;
            return {PrefixKind::verbatim_unc, share_end};
        }
        std::size_t end = component_end(path, rest, true);
        std::string_view first = path.substr(rest, end - rest);
        // For "\\?\C:\x" the first component is "C:", which gives verbatim_disk with length 6; any
        // other first component gives plain verbatim.
        bool disk = first.size() == 2 && is_drive_letter(first[0]) && first[1] == ':';
        return {disk ? PrefixKind::verbatim_disk : PrefixKind::verbatim, end};
    }
    if (path.size() >= 2 && is_sep(path[0]) && is_sep(path[1])) {
        // A device path keeps one component after "\\.\", such as "\\.\COM1".
        if (path.size() >= 4 && path[2] == '.' && is_sep(path[3])) {
            return {PrefixKind::device, component_end(path, 4, false)};
        }
        std::size_t server_end = component_end(path, 2, false);
        // An empty server ("\\\x") or nothing after the server ("\\srv") is not UNC and gives kind
        // none, so the path counts as relative.
        if (server_end == 2 || server_end >= path.size()) return {};
        std::size_t share_end = component_end(path, server_end + 1, false);
        // An empty share, as in "\\srv\\x", also gives kind none.
        if (share_end == server_end + 1) return {};
        return {PrefixKind::unc, share_end};
    }
    // Only the two bytes "C:" are covered; whether a root follows is checked in is_absolute.
    if (path.size() >= 2 && is_drive_letter(path[0]) && path[1] == ':') return {PrefixKind::disk, 2};
    return {};
}

bool is_verbatim(PrefixKind kind) {
    return kind == PrefixKind::verbatim || kind == PrefixKind::verbatim_unc || kind == PrefixKind::verbatim_disk;
}

using PathTest = bool (*)(std::string_view);

// The refusals of an override path, in the order each grammar checks them.
OverrideTextRefusal first_refusal(std::string_view path, PathTest is_absolute, PathTest has_parent_segment,
                                  PathTest is_network_form) {
    // The order decides which refusal is reported, so "..\x" is refused as not_absolute rather
    // than parent_segment.
    if (path.empty()) return OverrideTextRefusal::empty;
    if (!is_absolute(path)) return OverrideTextRefusal::not_absolute;
    if (has_parent_segment(path)) return OverrideTextRefusal::parent_segment;
    if (is_network_form(path)) return OverrideTextRefusal::network;
    return OverrideTextRefusal::none;
}

}  // namespace

std::string_view refusal_message(OverrideTextRefusal refusal) {
    switch (refusal) {
    // The return after the switch handles a value outside the enumerators.
    case OverrideTextRefusal::none: return "";
    case OverrideTextRefusal::empty: return "path cannot be empty";
    case OverrideTextRefusal::not_absolute: return "path override must be an absolute local directory";
    case OverrideTextRefusal::parent_segment: return "path override cannot contain parent-directory segments";
    case OverrideTextRefusal::network: return "network paths are not allowed for osu!stable override";
    }
    return "";
}

namespace windows_path {

bool is_absolute(std::string_view path) {
    Prefix prefix = parse_prefix(path);
    switch (prefix.kind) {
    case PrefixKind::none: return false;
    // "C:x" is relative to that drive's current folder and is refused; "C:\x" and "C:/x" pass.
    case PrefixKind::disk: return path.size() > 2 && is_sep(path[2]);
    default: return true;  // UNC, device and verbatim prefixes carry their own root
    }
}

std::vector<std::string_view> components(std::string_view path) {
    Prefix prefix = parse_prefix(path);
    bool verbatim = is_verbatim(prefix.kind);
    std::vector<std::string_view> out;
    std::size_t i = prefix.length;
    // Runs of separators are skipped one byte at a time, so empty components never reach the
    // output.
    while (i < path.size()) {
        if (verbatim ? path[i] == '\\' : is_sep(path[i])) {
            ++i;
            continue;
        }
        std::size_t end = component_end(path, i, verbatim);
        std::string_view c = path.substr(i, end - i);
        // "C:\a\.\b" gives {"a","b"}, while "\\?\C:\a\.\b" gives {"a",".","b"}.
        if (c != "." || verbatim) out.push_back(c);
        i = end;
    }
    return out;
}

bool has_parent_segment(std::string_view path) {
    // Because verbatim paths split only on "\", "\\?\C:\a/../b" has the single component "a/../b"
    // and passes this test.
    for (std::string_view c : components(path))
        if (c == "..") return true;
    return false;
}

bool is_network_form(std::string_view path) {
    // A copy is needed so that "/" can be rewritten in place; "//srv/share" becomes "\\srv\share"
    // and counts as network.
    std::string text(path);
    for (char& c : text)
        if (c == '/') c = '\\';
    std::string_view t = text;
    // The UNC forms are tested before the general "\\?\" and "\\.\" starts, which would otherwise
    // mark them local.
    if (t.starts_with("\\\\?\\UNC\\") || t.starts_with("\\\\.\\UNC\\")) return true;
    if (t.starts_with("\\\\?\\") || t.starts_with("\\\\.\\")) return false;
    return t.starts_with("\\\\");
}

std::string strip_verbatim_prefix(std::string_view canonical) {
    // "\\?\C:\x" gives "C:\x", and "\\?\UNC\srv\s" is returned unchanged.
    if (canonical.starts_with("\\\\?\\") && canonical.substr(4, 4) != "UNC\\") return std::string(canonical.substr(4));
    return std::string(canonical);
}

OverrideTextRefusal check_override_text(std::string_view path) {
    return first_refusal(path, is_absolute, has_parent_segment, is_network_form);
}

}  // namespace windows_path

namespace posix_path {

bool is_absolute(std::string_view path) { return path.starts_with('/'); }

bool has_parent_segment(std::string_view path) {
    std::size_t i = 0;
    // The loop runs while i is at most the size, so the segment after the last "/" is tested too.
    // "/a/.." is refused, while "/a/..b" and "/a/.../" pass.
    while (i <= path.size()) {
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(i, end - i) == "..") return true;
        i = end + 1;
    }
    return false;
}

// "///x" also starts with "//" and counts as network.
bool is_network_form(std::string_view path) { return path.starts_with("//"); }

OverrideTextRefusal check_override_text(std::string_view path) {
    return first_refusal(path, is_absolute, has_parent_segment, is_network_form);
}

}  // namespace posix_path

OverrideTextRefusal check_native_override_text(std::string_view path) {
#ifdef _WIN32
    return windows_path::check_override_text(path);
#else
    return posix_path::check_override_text(path);
#endif
}

}  // namespace ravo::osu_stable
