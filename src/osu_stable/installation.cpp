/*
 * Finds the osu!stable folders: the root comes from a trimmed override or from LOCALAPPDATA/osu!,
 * and Data/r and Songs are joined to it. detect_osu_stable_paths sends the root and both children
 * through the same validation as an override. It then checks that the canonical children still lie
 * under the canonical root, so a child that links elsewhere fails. osu_stable_dirs makes the same
 * search but only records what exists.
 */
#include "osu_stable/installation.h"

#include <cerrno>

#include "osu_stable/path_rules.h"
#include "platform/environment.h"
#include "support/file_access.h"
#include "support/files.h"
#include "support/text.h"

namespace ravo::osu_stable {
namespace {

constexpr std::string_view not_detected = "could not detect osu!stable. Set an osu!stable path override in Settings";
constexpr std::string_view outside_root = "osu!stable directories must stay inside the selected osu!stable root";

// Links followed; by handle on Windows, so that a "\\?\" path answers too.
bool is_dir(const std::filesystem::path& path) {
    auto status = files::file_status(path);
    return status && status->is_directory;
}

std::string_view trimmed(std::string_view text) { return text::trim(text); }

}  // namespace

// Walks both component lists together. For root C:\osu! and path C:\osu!x\a, the root's last
// component "osu!" meets "osu!x", and the answer is false.
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        // A trailing separator shows up as an empty last component.
        if (r->empty() && std::next(r) == root.end()) return true;
        // A path that runs out before the root does is shorter than the root, so it cannot begin
        // with it.
        if (p == path.end() || !files::same_path(*p, *r)) return false;
    }
    return true;
}

Result<std::filesystem::path> resolved_path(const std::filesystem::path& path) {
    auto final = files::final_path(path);
    if (!final) return std::unexpected(final.error());
    // The final path comes back with the verbatim prefix, and stripping it gives the form that
    // containment checks compare.
    return files::path_from_utf8(windows_path::strip_verbatim_prefix(files::path_text(*final)));
}

std::optional<std::filesystem::path> resolve_osu_stable_root(std::string_view override_text) {
    std::string_view text = trimmed(override_text);
    if (!text.empty()) return files::path_from_utf8(text);
    // Unset or not valid Unicode means "not there".
    std::optional<std::string> base = platform::env_var("LOCALAPPDATA");
    if (!base) return std::nullopt;
    std::filesystem::path root = files::path_from_utf8(*base) / "osu!";
    // The default root is used only when it is a directory, so a missing install is reported as no
    // root at all.
    if (!is_dir(root)) return std::nullopt;
    return root;
}

Result<std::filesystem::path> validate_osu_stable_override(std::string_view path) {
    OverrideTextRefusal refusal = check_native_override_text(path);
    // Text rules are checked before the file system is touched.
    if (refusal != OverrideTextRefusal::none) return fail(ErrorKind::invalid_input, std::string(refusal_message(refusal)));
    // The OS would silently resolve only the part before a NUL.
    auto resolved = path.find('\0') != std::string_view::npos
                        ? Result<std::filesystem::path>(std::unexpected(io_error(EINVAL)))
                        : resolved_path(files::path_from_utf8(path));
    if (!resolved) {
        // The OS error text, including the EINVAL made for a NUL, follows the prefix.
        return fail(ErrorKind::invalid_input, "path override could not be resolved: " + resolved.error().message);
    }
    if (!is_dir(*resolved)) return fail(ErrorKind::invalid_input, "path override must point to a directory");
    return std::move(*resolved);
}

Result<std::string> check_osu_stable_override(std::string_view text) {
    std::string_view t = trimmed(text);
    if (t.empty()) return std::string();
    auto path = validate_osu_stable_override(t);
    if (!path) return std::unexpected(path.error());
    return files::path_text(*path);
}

Result<OsuStablePaths> detect_osu_stable_paths(std::string_view override_text) {
    std::optional<std::filesystem::path> chosen = resolve_osu_stable_root(override_text);
    if (!chosen) return fail(ErrorKind::config, std::string(not_detected));
    // The root is validated even when it comes from LOCALAPPDATA, so the default is canonicalised
    // the same way as an override.
    auto root = validate_osu_stable_override(files::path_text(*chosen));
    if (!root) return std::unexpected(root.error());
    // Joined to the canonical root and resolved again, so a Data/r that is a junction to elsewhere
    // resolves outside the root and is caught below.
    auto replay_dir = validate_osu_stable_override(files::path_text(*root / "Data" / "r"));
    if (!replay_dir) return std::unexpected(replay_dir.error());
    auto songs_dir = validate_osu_stable_override(files::path_text(*root / "Songs"));
    if (!songs_dir) return std::unexpected(songs_dir.error());
    // Both sides come from resolved_path, so they share one form.
    if (!path_starts_with(*replay_dir, *root) || !path_starts_with(*songs_dir, *root)) {
        return fail(ErrorKind::config, std::string(outside_root));
    }
    return OsuStablePaths{std::move(*root), std::move(*replay_dir), std::move(*songs_dir)};
}

OsuStableDirs osu_stable_dirs(std::string_view override_text) {
    OsuStableDirs dirs;
    std::optional<std::filesystem::path> chosen = resolve_osu_stable_root(override_text);
    if (!chosen) return dirs;
    // Unlike the strict form, the override text is not validated here; the root only has to
    // resolve and be a directory.
    auto root = files::final_path(*chosen);
    if (!root || !is_dir(*root)) return dirs;
    // Set once the root exists, even when neither child does.
    dirs.detected = true;
    std::filesystem::path replay_dir = *root / "Data" / "r";
    if (is_dir(replay_dir)) {
        dirs.replay_dir = std::move(replay_dir);
        dirs.replay_dir_ready = true;
    }
    std::filesystem::path songs_dir = *root / "Songs";
    if (is_dir(songs_dir)) {
        dirs.songs_dir = std::move(songs_dir);
        dirs.songs_dir_ready = true;
    }
    dirs.root = std::move(*root);
    return dirs;
}

}  // namespace ravo::osu_stable
