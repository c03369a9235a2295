#pragma once

// Where the user's osu!stable installation is: the root folder, its replay
// folder Data/r and its Songs folder. Every call looks at the file system and
// the environment afresh; nothing is cached, written, logged or emitted.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace ravo::osu_stable {

// Three checked canonical folders; replay_dir and songs_dir lie inside root.
struct OsuStablePaths {
    std::filesystem::path root;
    std::filesystem::path replay_dir;
    std::filesystem::path songs_dir;
};

// A lenient view for display: each folder is present only when it exists.
// Paths are the OS's canonical form of the root (on Windows with its "\\?\"
// prefix), with "Data"/"r" or "Songs" joined, not canonicalised again.
struct OsuStableDirs {
    std::optional<std::filesystem::path> root;
    std::optional<std::filesystem::path> replay_dir;
    std::optional<std::filesystem::path> songs_dir;
    bool detected = false;
    bool replay_dir_ready = false;
    bool songs_dir_ready = false;
};

// The root that is meant: the trimmed override when it is not blank (not
// checked here), else LOCALAPPDATA/"osu!" when that is a directory.
std::optional<std::filesystem::path> resolve_osu_stable_root(std::string_view override_text);

// The checked canonical path, or an `invalid_input` error: "path cannot be
// empty", "path override must be an absolute local directory", "path override
// cannot contain parent-directory segments", "network paths are not allowed
// for osu!stable override", "path override could not be resolved: <os text>",
// "path override must point to a directory".
Result<std::filesystem::path> validate_osu_stable_override(std::string_view path);

// The text to store as the override: "" for a blank one, else the checked
// canonical path of the trimmed text.
Result<std::string> check_osu_stable_override(std::string_view text);

// The strict form for the replay watcher: `config` error "could not detect
// osu!stable. Set an osu!stable path override in Settings" when no root is
// meant, the validation errors as they come, and `config` error "osu!stable
// directories must stay inside the selected osu!stable root".
Result<OsuStablePaths> detect_osu_stable_paths(std::string_view override_text);

// Never fails; a failure shows as an absent folder and a false flag.
OsuStableDirs osu_stable_dirs(std::string_view override_text);

// True when `path` begins with every component of `root` (whole components,
// so "osu!x" does not begin with "osu!"), names compared as the OS compares
// them (files::same_path).
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& root);

// The final path of an existing file or folder (files::final_path: links
// and junctions resolved) in the form OsuStablePaths holds: a drive path
// without the "\\?\" prefix, a network path with "\\?\UNC\". Containment
// checks compare paths of this form.
Result<std::filesystem::path> resolved_path(const std::filesystem::path& path);

}  // namespace ravo::osu_stable
