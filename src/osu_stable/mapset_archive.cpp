/*
 * Packs the folder of a resolved beatmap's .osu file into a .osz archive in a working folder under
 * data_dir, within MapsetLimits. build_local_mapset_archive resolves the folder, gathers its files
 * with collect_files and sorts them. It checks that the beatmap's own file is among them, then
 * streams each file into a ZipWriter under the relative name from mapset_entry_name. The content
 * total and the finished archive are both measured against the limits. The ZipWriter deletes its
 * file on any return before keep(), so only a complete archive within the limits stays on disk.
 */
#include "osu_stable/mapset_archive.h"

#include <algorithm>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "osu_stable/installation.h"
#include "osu_stable/zip_writer.h"
#include "support/file_access.h"
#include "support/files.h"
#include "support/text.h"
#include "support/uuid.h"

namespace ravo::osu_stable {
namespace {

constexpr std::uint64_t mib = 1024 * 1024;
constexpr std::string_view working_folder = "auto-render-local-mapsets";

AppError io_from(const std::error_code& ec) { return io_error(ec); }

// Only these ASCII characters survive sanitize_upload_name, and every other character becomes an
// underscore.
bool allowed_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
           c == '.' || c == '_';
}

// Bytes of the UTF-8 sequence at `i` when it is valid, else 1 (an invalid
// byte counts as one character).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char lead = byte(i);
    // The lead byte decides the length: 0xxxxxxx gives 1, 110xxxxx 2, 1110xxxx 3 and 11110xxx 4,
    // while a continuation byte or 0xF8 and above gives 0. For example, "é" (C3 A9) gives 2.
    std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
    // A sequence cut off by the end of the text, or one with a byte that is not 10xxxxxx, counts
    // as one byte.
    if (len == 0 || i + len > s.size()) return 1;
    for (std::size_t k = 1; k < len; ++k)
        if ((byte(i + k) & 0xc0) != 0x80) return 1;
    return len;
}

// Collects the files below `root`, depth first, skipping links and anything
// that resolves outside the root.
Result<std::vector<std::filesystem::path>> collect_files(const std::filesystem::path& root, const MapsetLimits& limits) {
    std::vector<std::filesystem::path> files;
    // Folders sit on an explicit stack, and the last one pushed is listed next, which makes the
    // walk depth first without recursion.
    std::vector<std::filesystem::path> folders{root};
    while (!folders.empty()) {
        std::filesystem::path folder = std::move(folders.back());
        folders.pop_back();
        std::error_code ec;
        std::filesystem::directory_iterator it(folder, ec);
        if (ec) return std::unexpected(io_from(ec));
        // increment(ec) reports errors without throwing. The error is checked at the top of the
        // next pass and again after the loop.
        for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
            if (ec) return std::unexpected(io_from(ec));
            auto kind = files::entry_kind(it->path());
            if (!kind) return std::unexpected(kind.error());
            // FIFOs, sockets and devices have no content to send, and
            // reading a FIFO would block the build for good.
            if (*kind == files::EntryKind::link || *kind == files::EntryKind::other) continue;
            const bool directory = *kind == files::EntryKind::directory;
            // An entry that resolves anywhere but where it was listed is
            // reached through a link the listing did not show as one (under
            // Wine a Unix link to a file looks like the file itself).
            auto canonical = resolved_path(it->path());
            // An entry is kept only when it resolves, resolves to the very path listed, and lies
            // under the root. Folders are pushed in resolved form, so deeper paths compare in the
            // same form.
            if (!canonical || !files::same_path(*canonical, it->path()) || !path_starts_with(*canonical, root)) continue;
            if (directory) {
                folders.push_back(std::move(*canonical));
                continue;
            }
            files.push_back(std::move(*canonical));
            // Counted after the push, so exactly max_files files pass and one more fails.
            if (files.size() > limits.max_files) {
                return fail(ErrorKind::process, fmt::format("local mapset has more than {} files", limits.max_files));
            }
        }
        if (ec) return std::unexpected(io_from(ec));
    }
    return files;
}

}  // namespace

// Each UTF-8 character, or invalid byte, makes one output byte: itself when allowed, else '_'. At
// most max_upload_name_chars characters are read, and then spaces, dots, underscores and hyphens
// are trimmed from both ends. "Café!.osu" gives "Caf__.osu", and "..." trims to nothing and gives
// "mapset".
std::string sanitize_upload_name(std::string_view text) {
    std::string out;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size() && chars < max_upload_name_chars; ++chars) {
        std::size_t len = utf8_sequence_length(text, i);
        out += (len == 1 && allowed_name_char(text[i])) ? text[i] : '_';
        i += len;
    }
    auto trimmed = [](char c) { return c == ' ' || c == '.' || c == '_' || c == '-'; };
    std::size_t begin = 0;
    std::size_t end = out.size();
    while (begin < end && trimmed(out[begin])) ++begin;
    while (end > begin && trimmed(out[end - 1])) --end;
    if (begin == end) return "mapset";
    return out.substr(begin, end - begin);
}

// Drops the root's components from the file path and joins the rest with '/': root C:\S\m and file
// C:\S\m\sb\bg.png give "sb/bg.png".
Result<std::string> mapset_entry_name(const std::filesystem::path& root, const std::filesystem::path& file) {
    if (!path_starts_with(file, root)) {
        return fail(ErrorKind::process, "local mapset file escaped the selected mapset directory");
    }
    auto it = file.begin();
    // Skips as many components as the root has, leaving out a trailing empty one, which matches
    // path_starts_with.
    for (auto r = root.begin(); r != root.end() && !(r->empty() && std::next(r) == root.end()); ++r) ++it;
    std::string out;
    bool any = false;
    for (; it != file.end(); ++it) {
        const std::filesystem::path& component = *it;
        if (component.empty()) continue;  // the trailing "" after a final separator
        // A component that could climb upward or is absolute would let the entry name leave the
        // archive's top.
        if (component == "." || component == ".." || component.has_root_name() || component.has_root_directory()) {
            return fail(ErrorKind::process, "local mapset contains an invalid relative path");
        }
        std::string name = files::path_text(component);
        if (text::is_blank(name) || name.find_first_of("/\\") != std::string::npos) {
            return fail(ErrorKind::process, "local mapset contains an invalid file name");
        }
        if (any) out += '/';
        out += name;
        any = true;
    }
    // A file equal to the root leaves no components.
    if (!any) return fail(ErrorKind::process, "local mapset file has an empty relative path");
    return out;
}

Result<std::filesystem::path> build_local_mapset_archive(const std::filesystem::path& data_dir,
                                                         const ResolvedBeatmap& beatmap, const MapsetLimits& limits) {
    // The mapset is the folder that holds the .osu file, and a bare file name has none.
    std::filesystem::path parent = beatmap.osu_path.parent_path();
    if (parent.empty()) return fail(ErrorKind::process, "resolved beatmap path has no parent mapset directory");
    auto resolved_root = resolved_path(parent);
    if (!resolved_root) return std::unexpected(resolved_root.error());
    const std::filesystem::path& root = *resolved_root;
    if (auto status = files::file_status(root); !status || !status->is_directory)
        return fail(ErrorKind::process, "resolved mapset directory is not available");

    std::filesystem::path work = data_dir / working_folder;
    if (auto r = files::create_dirs(work); !r) return std::unexpected(r.error());
    // A new UUID per call keeps repeated builds of one beatmap from sharing a file.
    std::filesystem::path archive_path = work / (sanitize_upload_name(beatmap.md5) + "-" + uuid::v4() + ".osz");

    auto collected = collect_files(root, limits);
    if (!collected) return std::unexpected(collected.error());
    std::vector<std::filesystem::path>& files = *collected;
    // Sorting gives the archive a fixed entry order that does not depend on listing order.
    std::sort(files.begin(), files.end());

    // The name the file system stores: osu!.db and the cache may hold
    // another letter case of it ("MAP.OSU"), which Windows opens alike.
    auto osu_file = resolved_path(beatmap.osu_path);
    if (!osu_file) return std::unexpected(osu_file.error());
    // Compared as the OS compares names, against the resolved form of the beatmap path.
    if (std::none_of(files.begin(), files.end(),
                     [&](const std::filesystem::path& file) { return files::same_path(file, *osu_file); })) {
        return fail(ErrorKind::process, "local mapset folder does not contain the replay beatmap file");
    }

    auto archive = ZipWriter::create(archive_path);
    if (!archive) return std::unexpected(archive.error());
    ZipWriter& writer = **archive;  // removes the file on every early return
    const auto content_limit_error = [&] {
        return fail(ErrorKind::process,
                    fmt::format("local mapset exceeds {} MiB upload safety limit", limits.max_content_bytes / mib));
    };
    std::uint64_t total = 0;
    std::error_code ec;
    for (const std::filesystem::path& file : files) {
        std::uintmax_t size = std::filesystem::file_size(file, ec);
        if (ec) return std::unexpected(io_from(ec));
        const std::uint64_t before = total;
        // The add saturates: if size would push total past the uint64 maximum, total becomes the
        // maximum, so the limit test below fails instead of wrapping to a small number.
        total = size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                         : total + size;
        // Rejected on the measured size before any byte is read.
        if (total > limits.max_content_bytes) return content_limit_error();
        auto name = mapset_entry_name(root, file);
        if (!name) return std::unexpected(name.error());
        // A file that grew since it was measured still counts in full.
        auto read = writer.add_file(*name, file, limits.max_content_bytes - before);
        if (!read) return std::unexpected(read.error());
        if (*read > limits.max_content_bytes - before) return content_limit_error();
        // The total uses the bytes actually read, not the measured size.
        total = before + *read;
    }
    if (auto r = writer.finish(); !r) return std::unexpected(r.error());

    // The finished archive is measured separately, because its headers and compression make its
    // size differ from the content total.
    std::uintmax_t archive_size = std::filesystem::file_size(archive_path, ec);
    if (ec) return std::unexpected(io_from(ec));
    if (archive_size > limits.max_archive_bytes) {
        return fail(ErrorKind::process,
                    fmt::format("local mapset archive exceeds {} MiB upload safety limit", limits.max_archive_bytes / mib));
    }
    // Reached only after every check, so the file survives only when it is complete and within
    // both limits.
    writer.keep();
    return archive_path;
}

}  // namespace ravo::osu_stable
