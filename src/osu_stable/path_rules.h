#pragma once

// The text rules an osu!stable folder override must pass before the file
// system is asked about it. The Windows grammar (drive letters, UNC,
// extended-length and device prefixes) is kept as plain string logic so it
// is tested on every OS; the POSIX rules are its stand-in where paths are
// POSIX paths.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ravo::osu_stable {

// Why an override text is refused by its shape alone.
enum class OverrideTextRefusal : std::uint8_t { none, empty, not_absolute, parent_segment, network };

// The user-facing message of a refusal ("" for none).
std::string_view refusal_message(OverrideTextRefusal refusal);

namespace windows_path {

// Absolute: a drive letter and a colon followed by "\" or "/", a UNC path
// (\\server\share), or one beginning with "\\?\" or "\\.\".
bool is_absolute(std::string_view path);
// The components after the prefix and root. "/" and "\" both separate,
// except after "\\?\", where only "\" does; empty and "." components are
// dropped (a verbatim path keeps its "."). ".." is kept.
std::vector<std::string_view> components(std::string_view path);
bool has_parent_segment(std::string_view path);
// The text test for network paths: with "/" read as "\", "\\?\UNC\" and
// "\\.\UNC\" are network, other "\\?\" and "\\.\" paths are local, any
// other "\\" is network.
bool is_network_form(std::string_view path);
// "\\?\C:\x" -> "C:\x"; "\\?\UNC\..." and anything else unchanged.
std::string strip_verbatim_prefix(std::string_view canonical);
// The first failing rule, in the order: empty, absolute, "..", network.
OverrideTextRefusal check_override_text(std::string_view path);

}  // namespace windows_path

namespace posix_path {

// Absolute: a leading "/".
bool is_absolute(std::string_view path);
bool has_parent_segment(std::string_view path);
// "//" at the start is the form POSIX leaves to network file systems.
bool is_network_form(std::string_view path);
OverrideTextRefusal check_override_text(std::string_view path);

}  // namespace posix_path

// The rules of the OS this build runs on.
OverrideTextRefusal check_native_override_text(std::string_view path);

}  // namespace ravo::osu_stable
