/*
 * Narrows directory entries to replay files by extension and file type, lists them in sorted
 * order, and builds the case-folded key under which the scan loop remembers a replay.
 */
#include "watcher/replay_files.h"

#include <algorithm>
#include <system_error>

#include "support/files.h"

namespace ravo::watcher {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool has_replay_extension(const std::filesystem::path& path) {
    const std::string extension = files::path_text(path.extension());
    // The extension includes its dot, so only four-character extensions qualify: ".OsR" passes,
    // while ".osr2" and a file named just "osr" do not.
    if (extension.size() != 4) return false;
    return ascii_lower(extension[1]) == 'o' && ascii_lower(extension[2]) == 's' && ascii_lower(extension[3]) == 'r';
}

}  // namespace

bool is_replay_file(const std::filesystem::path& path) {
    if (!has_replay_extension(path)) return false;
    std::error_code ec;
    // A status error sets ec and yields false rather than throwing.
    return std::filesystem::is_regular_file(std::filesystem::status(path, ec)) && !ec;
}

Result<std::vector<std::filesystem::path>> list_replay_files(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (is_replay_file(it->path())) out.push_back(it->path());
    }
    if (ec) return std::unexpected(io_error(ec));
    // Sorting gives every scan a fixed order, independent of the order the directory enumerates
    // in.
    std::stable_sort(out.begin(), out.end());
    return out;
}

std::string lowercase_path_key(const std::filesystem::path& path) {
    std::string key = files::path_text(path);
    std::transform(key.begin(), key.end(), key.begin(), ascii_lower);
    return key;
}

}  // namespace ravo::watcher
