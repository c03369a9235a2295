/*
 * Installs a pinned tosu build into bin_dir and turns off its auto-update. ensure_tosu checks the
 * two compiled-in digests, waits its turn and returns at once when tosu.exe already matches.
 * Otherwise it reads the release metadata, compares the asset's published digest and the received
 * archive's SHA-256 with the pinned zip digest, extracts into a staging folder, finds tosu.exe,
 * checks its digest and copies it over the target. Extraction compares libzip's names with those
 * read straight from the central directory and refuses rooted, climbing, stream, reserved,
 * NUL-bearing or Unix-link entries.
 */
#include "binary_manager/tosu.h"

#include <cstdio>
#include <memory>
#include <span>
#include <system_error>

#include <fmt/format.h>
#include <zip.h>

#include "binary_manager/one_at_a_time.h"
#include "binary_manager/renderer_binary.h"
#include "state/activity_log.h"
#include "support/file_access.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/text.h"
#include "support/windows_names.h"

#ifndef RAVO_TOSU_ZIP_SHA256
// Pinned digests given at build time; ensure_tosu accepts only 64 hexadecimal digits.
#define RAVO_TOSU_ZIP_SHA256 ""
#endif
#ifndef RAVO_TOSU_EXE_SHA256
#define RAVO_TOSU_EXE_SHA256 ""
#endif

namespace ravo::binary_manager {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Only the digests are filled; every other field keeps TosuSource's defaults.
TosuSource approved_tosu_source() {
    TosuSource source;
    source.zip_sha256 = RAVO_TOSU_ZIP_SHA256;
    source.exe_sha256 = RAVO_TOSU_EXE_SHA256;
    return source;
}

// Taken by value so the match can be moved out; the first asset whose name equals tosu_asset_name
// exactly, case included, wins.
std::optional<GithubAsset> find_tosu_asset(GithubRelease release) {
    for (auto& asset : release.assets) {
        if (asset.name == tosu_asset_name) return std::move(asset);
    }
    return std::nullopt;
}

namespace {

// Read as a Windows path: no NUL, no root or prefix, no reserved name,
// never above the top.
bool safe_entry_name(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return false;
    if (name.empty()) return false;
    if (name.front() == '/' || name.front() == '\\') return false;
    if (name.size() >= 2 && name[1] == ':') return false;  // drive prefix
    // depth counts real segments so far, and '..' may never take it below zero: 'a/../b' goes 1,
    // 0, 1 and passes, while 'a/../../b' fails at the second '..'.
    int depth = 0;
    std::size_t start = 0;
    // The <= lets the segment after the last separator be read; empty segments from doubled or
    // trailing separators, and '.', leave depth unchanged.
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view segment = name.substr(start, end - start);
        if (segment == "..") {
            if (depth == 0) return false;
            --depth;
        } else if (!segment.empty() && segment != ".") {
            if (segment.find(':') != std::string_view::npos) return false;  // alternate streams, devices
            if (windows_names::reserved(segment)) return false;
            ++depth;
        }
        // After the final segment end equals the size, so start passes it and the loop ends.
        start = end + 1;
    }
    return true;
}

// The entry names exactly as the central directory stores them, in its
// order. libzip hands names out as C strings with a NUL replaced, so a NUL
// can only be seen here. None when the directory cannot be walked.
std::optional<std::vector<std::string_view>> stored_names(std::string_view zip) {
    // Reads a little-endian unsigned integer of `bytes` bytes at `at`; every caller checks the
    // bounds first.
    auto number = [&](std::size_t at, int bytes) {
        std::uint64_t value = 0;
        for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(zip[at + i]);
        return value;
    };
    // 22 bytes is an end record with no comment, the smallest there can be.
    if (zip.size() < 22) return std::nullopt;
    // The end record: the last signature within its largest reach (a
    // comment of up to 65535 bytes follows it).
    std::size_t end = std::string_view::npos;
    // Scans backwards from the last place a 22-byte record fits, stopping at the start of the data
    // or once 65535 comment bytes would lie after it.
    for (std::size_t at = zip.size() - 22;; --at) {
        if (number(at, 4) == 0x06054b50) {
            end = at;
            break;
        }
        if (at == 0 || zip.size() - at >= 22 + 65535) break;
    }
    if (end == std::string_view::npos) return std::nullopt;
    std::uint64_t count = number(end + 10, 2);
    std::uint64_t offset = number(end + 16, 4);
    if (count == 0xFFFF || offset == 0xFFFFFFFF) {  // ZIP64: the locator stands right before
        // The locator holds, 8 bytes in, the 8-byte position of the ZIP64 end record, which
        // supplies 8-byte count and offset.
        if (end < 20 || number(end - 20, 4) != 0x07064b50) return std::nullopt;
        const std::uint64_t record = number(end - 20 + 8, 8);
        // record is compared with the size before the subtraction, so neither can wrap.
        if (record > zip.size() || zip.size() - record < 56 || number(record, 4) != 0x06064b50) return std::nullopt;
        count = number(record + 32, 8);
        offset = number(record + 48, 8);
    }
    std::vector<std::string_view> names;
    // Each entry is 46 fixed bytes, then the name and two more fields whose lengths sit at 30 and
    // 32; any entry that overruns the data or lacks its signature abandons the whole walk.
    for (std::uint64_t i = 0; i < count; ++i) {
        if (offset > zip.size() || zip.size() - offset < 46 || number(offset, 4) != 0x02014b50) return std::nullopt;
        const std::uint64_t name_length = number(offset + 28, 2);
        const std::uint64_t rest = number(offset + 30, 2) + number(offset + 32, 2);
        // offset + 46 is already known to fit, so this subtraction cannot wrap.
        if (zip.size() - offset - 46 < name_length + rest) return std::nullopt;
        // The views point into zip and live only as long as the caller's buffer.
        names.push_back(zip.substr(offset + 46, name_length));
        offset += 46 + name_length + rest;
    }
    return names;
}

// A symbolic link stored by a Unix zip tool (its mode in the high half of
// the external attributes).
bool link_entry(zip_t* archive, zip_uint64_t index) {
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    // An entry whose attributes cannot be read counts as no link.
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
    constexpr zip_uint32_t file_type = 0170000;
    constexpr zip_uint32_t symbolic_link = 0120000;
    // A mode of 0120777 masks to 0120000 and is a link; 0100644 masks to 0100000 and is not.
    return system == ZIP_OPSYS_UNIX && ((attributes >> 16) & file_type) == symbolic_link;
}

// A SHA-256 digest of 64 hexadecimal digits, turned to lower case in place.
bool lower_hex_digest(std::string& digest) {
    // Upper-case letters are lowered before the test, so 'AB' passes as 'ab'; any other character
    // fails.
    if (digest.size() != 64) return false;
    for (char& c : digest) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

AppError zip_error_of(zip_error_t* error) { return AppError{ErrorKind::zip, zip_error_strerror(error)}; }

struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct FileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

}  // namespace

Result<void> extract_tosu_archive(std::string_view zip_bytes, const fs::path& destination) {
    zip_error_t error;
    zip_error_init(&error);
    // With freep 0 libzip does not free the buffer, so zip_bytes must stay alive while the archive
    // is open.
    zip_source_t* source = zip_source_buffer_create(zip_bytes.data(), zip_bytes.size(), 0, &error);
    if (!source) {
        auto e = zip_error_of(&error);
        zip_error_fini(&error);
        return std::unexpected(e);
    }
    // zip_discard closes without writing anything back, which suits an archive opened read-only.
    std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
    if (!archive) {
        // A source that zip_open_from_source did not take over is still the caller's to free.
        zip_source_free(source);
        auto e = zip_error_of(&error);
        zip_error_fini(&error);
        return std::unexpected(e);
    }
    zip_error_fini(&error);
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    const auto stored = stored_names(zip_bytes);
    // The raw walk must find exactly as many entries as libzip, since its names are looked up by
    // libzip's index below.
    if (!stored || stored->size() != static_cast<std::uint64_t>(count)) {
        return fail(ErrorKind::zip, "the central directory cannot be read");
    }
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        std::unique_ptr<zip_file_t, FileCloser> entry(zip_fopen_index(archive.get(), index, 0));
        if (!entry) return fail(ErrorKind::zip, zip_strerror(archive.get()));
        // ZIP_FL_ENC_GUESS gives the name converted to UTF-8 when the archive does not mark it as
        // such.
        const char* raw = zip_get_name(archive.get(), index, ZIP_FL_ENC_GUESS);
        if (!raw) return fail(ErrorKind::zip, zip_strerror(archive.get()));
        const std::string_view name = raw;
        // A link would be written as a plain file holding its target.
        if ((*stored)[index].find('\0') != std::string_view::npos || !safe_entry_name(name) ||
            link_entry(archive.get(), index)) {
            // One bad entry ends extraction; files already written stay in the destination, which
            // ensure_tosu clears before its next extraction.
            return fail(ErrorKind::binary, "unsafe path in tosu archive");
        }
        // Backslashes become forward slashes so the name splits into folders on every platform.
        std::string relative(name);
        for (char& c : relative) {
            if (c == '\\') c = '/';
        }
        const fs::path out = destination / files::path_from_utf8(relative);
        // A trailing separator marks a folder entry: created, never written.
        if (name.back() == '/' || name.back() == '\\') {
            if (auto made = files::create_dirs(out); !made) return std::unexpected(made.error());
            continue;
        }
        if (auto made = files::create_dirs(out.parent_path()); !made) return std::unexpected(made.error());
        auto opened = files::open_stdio(out, "wb");
        if (!opened) return std::unexpected(opened.error());
        // Released to a plain FILE*, so each exit from the loop below closes it by hand.
        std::FILE* file = opened->release();
        char buffer[65536];
        bool ok = true;
        int saved = 0;
        for (;;) {
            const zip_int64_t n = zip_fread(entry.get(), buffer, sizeof buffer);
            if (n < 0) {
                std::fclose(file);
                return fail(ErrorKind::io, zip_file_strerror(entry.get()));
            }
            if (n == 0) break;
            if (std::fwrite(buffer, 1, static_cast<std::size_t>(n), file) != static_cast<std::size_t>(n)) {
                ok = false;
                // errno is saved at once, before fclose can change it.
                saved = errno;
                break;
            }
        }
        // A close failure counts only when every write succeeded, so the first error is the one
        // reported.
        if (std::fclose(file) != 0 && ok) {
            ok = false;
            saved = errno;
        }
        if (!ok) return std::unexpected(io_error(saved));
    }
    return {};
}

std::optional<fs::path> find_file_recursive(const fs::path& folder, std::string_view file_name) {
    std::error_code ec;
    // An error opening or walking any folder, or reading any entry's type, makes the whole search
    // answer none.
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        const auto& entry = *it;
        std::error_code type_ec;
        // Links are not followed: the one caller searches a folder it filled.
        const auto status = entry.symlink_status(type_ec);
        if (type_ec) return std::nullopt;
        // Each subfolder is searched as it is met, so the first match in iteration order is
        // returned.
        if (fs::is_directory(status)) {
            if (auto found = find_file_recursive(entry.path(), file_name)) return found;
            continue;
        }
        // Names that are not valid UTF-8 are passed over.
        const std::string name = entry.path().filename().string();
        if (text::is_valid_utf8(name) && name == file_name) return entry.path();
    }
    return std::nullopt;
}

Result<void> write_tosu_env(const fs::path& folder) {
    if (auto made = files::create_dirs(folder); !made) return std::unexpected(made.error());
    const fs::path path = folder / "tosu.env";
    auto read = files::read_text(path);
    const std::string old = read ? *read : std::string();
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Lines split on \n with a trailing \r dropped, so a CRLF file is rewritten with LF endings; a
    // last line without a newline is kept.
    while (start < old.size()) {
        std::size_t nl = old.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(old.substr(start));
            break;
        }
        std::string line = old.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = nl + 1;
    }
    constexpr std::string_view key = "ENABLE_AUTOUPDATE=";
    bool replaced = false;
    for (auto& line : lines) {
        // Blank lines are kept but never matched.
        const std::string_view body = text::trim(line);
        if (body.empty()) continue;
        // Leading white space is skipped; the key itself is matched exactly.
        const std::string_view rest = std::string_view(line).substr(static_cast<std::size_t>(body.data() - line.data()));
        // '  ENABLE_AUTOUPDATE=true' is replaced whole by 'ENABLE_AUTOUPDATE=false', while
        // 'enable_autoupdate=true' stays and, with no other match, a new line is appended.
        if (rest.substr(0, key.size()) == key) {
            line = "ENABLE_AUTOUPDATE=false";
            replaced = true;
        }
    }
    if (!replaced) lines.emplace_back("ENABLE_AUTOUPDATE=false");
    std::string fresh;
    for (const auto& line : lines) fresh += line + "\n";
    // An unchanged file is not rewritten; one that could not be read is always written.
    if (read && fresh == old) return {};
    return files::write_atomic(path, fresh);
}

asio::awaitable<Result<fs::path>> ensure_tosu(state::AppHandle app, TosuSource source) {
    const fs::path bin = app.paths().bin_dir;
    const fs::path target = bin / "tosu.exe";
    // The pinned digests are compared with what sha256_hex writes, so an
    // upper-case setting is taken in lower case; anything else is refused.
    for (std::string* digest : {&source.zip_sha256, &source.exe_sha256}) {
        if (!lower_hex_digest(*digest)) {
            co_return fail(ErrorKind::binary, "approved tosu digests are not configured in this build");
        }
    }
    // One installation at a time: each has the staging folder to itself, and
    // one that waited finds the copy its predecessor installed.
    static OneAtATime turns;
    auto turn = co_await turns.wait();
    // A read error on the current copy counts as a mismatch and leads to a fresh download.
    if (auto same = file_sha256_matches(target, source.exe_sha256); same && *same) {
        // Even a copy that already matches gets its tosu.env rewritten as needed.
        if (auto env = write_tosu_env(bin); !env) co_return std::unexpected(env.error());
        co_return target;
    }
    state::push_log(app, fmt::format("Downloading approved tosu {}", tosu_tag));
    auto release_request = http::Request::get(
        fmt::format("{}/repos/tosuapp/tosu/releases/tags/{}", source.api_origin, tosu_tag));
    release_request.error_for_status = true;
    auto release_answer = co_await app.state().client().send(std::move(release_request));
    if (!release_answer) co_return std::unexpected(release_answer.error());
    auto release = json::parse<GithubRelease>(release_answer->body);
    if (!release) co_return std::unexpected(release.error());
    auto asset = find_tosu_asset(std::move(*release));
    if (!asset) co_return fail(ErrorKind::binary, "approved tosu release asset was not found");
    // The published digest must name the pinned archive before anything is downloaded.
    if (asset->digest != "sha256:" + source.zip_sha256) co_return fail(ErrorKind::binary, "tosu release digest mismatch");
    // Received through a chunk handler: an archive has no time limit of the
    // client's (those are for JSON exchanges).
    auto archive = std::make_shared<std::string>();
    auto zip_request = http::Request::get(asset->browser_download_url);
    zip_request.error_for_status = true;
    // The whole archive stays in memory, since extraction reads it from this buffer.
    zip_request.on_chunk = [archive](std::span<const std::byte> chunk) {
        archive->append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        return true;
    };
    auto zip_answer = co_await app.state().client().send(std::move(zip_request));
    if (!zip_answer) co_return std::unexpected(zip_answer.error());
    // Checked on the bytes actually received, not only on the published digest.
    if (sha256_hex(*archive) != source.zip_sha256) co_return fail(ErrorKind::binary, "tosu zip checksum mismatch");

    const fs::path staging = bin / ".tosu-staging";
    std::error_code ec;
    // Leftovers of an earlier run are removed first; failing to remove them stops the
    // installation.
    fs::remove_all(staging, ec);
    if (ec) co_return std::unexpected(io_error(ec));
    if (auto made = files::create_dirs(staging); !made) co_return std::unexpected(made.error());
    if (auto extracted = extract_tosu_archive(*archive, staging); !extracted) {
        co_return std::unexpected(extracted.error());
    }
    auto found = find_file_recursive(staging, "tosu.exe");
    if (!found) co_return fail(ErrorKind::binary, "tosu.exe missing from approved archive");
    auto matches = file_sha256_matches(*found, source.exe_sha256);
    if (!matches) co_return std::unexpected(matches.error());
    if (!*matches) co_return fail(ErrorKind::binary, "tosu executable checksum mismatch");
    if (auto made = files::create_dirs(bin); !made) co_return std::unexpected(made.error());
    // Copied rather than moved out of staging; an existing target is overwritten.
    fs::copy_file(*found, target, fs::copy_options::overwrite_existing, ec);
    if (ec) co_return std::unexpected(io_error(ec));
    // The outcome of this removal does not affect the result.
    fs::remove_all(staging, ec);
    if (auto env = write_tosu_env(bin); !env) co_return std::unexpected(env.error());
    state::push_log(app, "tosu downloaded and verified");
    co_return target;
}

}  // namespace ravo::binary_manager
