#include "binary_manager/tosu.h"

#include <cstdio>
#include <system_error>

#include <fmt/format.h>
#include <zip.h>

#include "binary_manager/renderer_binary.h"
#include "state/activity_log.h"
#include "support/file_access.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/text.h"

#ifndef RAVO_TOSU_ZIP_SHA256
#define RAVO_TOSU_ZIP_SHA256 ""
#endif
#ifndef RAVO_TOSU_EXE_SHA256
#define RAVO_TOSU_EXE_SHA256 ""
#endif

namespace ravo::binary_manager {

namespace asio = boost::asio;
namespace fs = std::filesystem;

TosuSource approved_tosu_source() {
    TosuSource source;
    source.zip_sha256 = RAVO_TOSU_ZIP_SHA256;
    source.exe_sha256 = RAVO_TOSU_EXE_SHA256;
    return source;
}

std::optional<GithubAsset> find_tosu_asset(GithubRelease release) {
    for (auto& asset : release.assets) {
        if (asset.name == tosu_asset_name) return std::move(asset);
    }
    return std::nullopt;
}

namespace {

// Read as a Windows path: no NUL, no root or prefix, never above the top.
bool safe_entry_name(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return false;
    if (name.empty()) return false;
    if (name.front() == '/' || name.front() == '\\') return false;
    if (name.size() >= 2 && name[1] == ':') return false;  // drive prefix
    int depth = 0;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view segment = name.substr(start, end - start);
        if (segment == "..") {
            if (depth == 0) return false;
            --depth;
        } else if (!segment.empty() && segment != ".") {
            if (segment.find(':') != std::string_view::npos) return false;  // alternate streams, devices
            ++depth;
        }
        start = end + 1;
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
    zip_source_t* source = zip_source_buffer_create(zip_bytes.data(), zip_bytes.size(), 0, &error);
    if (!source) {
        auto e = zip_error_of(&error);
        zip_error_fini(&error);
        return std::unexpected(e);
    }
    std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
    if (!archive) {
        zip_source_free(source);
        auto e = zip_error_of(&error);
        zip_error_fini(&error);
        return std::unexpected(e);
    }
    zip_error_fini(&error);
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        std::unique_ptr<zip_file_t, FileCloser> entry(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(i), 0));
        if (!entry) return fail(ErrorKind::zip, zip_strerror(archive.get()));
        const char* raw = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
        if (!raw) return fail(ErrorKind::zip, zip_strerror(archive.get()));
        // A C string: a name with an embedded NUL is cut there, and the
        // part before it is what gets checked and written.
        const std::string_view name = raw;
        if (!safe_entry_name(name)) return fail(ErrorKind::binary, "unsafe path in tosu archive");
        std::string relative(name);
        for (char& c : relative) {
            if (c == '\\') c = '/';
        }
        const fs::path out = destination / files::path_from_utf8(relative);
        if (name.back() == '/' || name.back() == '\\') {
            if (auto made = files::create_dirs(out); !made) return std::unexpected(made.error());
            continue;
        }
        if (auto made = files::create_dirs(out.parent_path()); !made) return std::unexpected(made.error());
        auto opened = files::open_stdio(out, "wb");
        if (!opened) return std::unexpected(opened.error());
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
                saved = errno;
                break;
            }
        }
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
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        const auto& entry = *it;
        std::error_code type_ec;
        // Links are not followed: the one caller searches a folder it filled.
        const auto status = entry.symlink_status(type_ec);
        if (type_ec) return std::nullopt;
        if (fs::is_directory(status)) {
            if (auto found = find_file_recursive(entry.path(), file_name)) return found;
            continue;
        }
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
        const std::string_view body = text::trim(line);
        if (body.empty()) continue;
        // Leading white space is skipped; the key itself is matched exactly.
        const std::string_view rest = std::string_view(line).substr(static_cast<std::size_t>(body.data() - line.data()));
        if (rest.substr(0, key.size()) == key) {
            line = "ENABLE_AUTOUPDATE=false";
            replaced = true;
        }
    }
    if (!replaced) lines.emplace_back("ENABLE_AUTOUPDATE=false");
    std::string fresh;
    for (const auto& line : lines) fresh += line + "\n";
    if (read && fresh == old) return {};
    return files::write_atomic(path, fresh);
}

asio::awaitable<Result<fs::path>> ensure_tosu(state::AppHandle app, TosuSource source) {
    const fs::path bin = app.paths().bin_dir;
    const fs::path target = bin / "tosu.exe";
    if (source.zip_sha256.size() != 64 || source.exe_sha256.size() != 64) {
        co_return fail(ErrorKind::binary, "approved tosu digests are not configured in this build");
    }
    if (auto same = file_sha256_matches(target, source.exe_sha256); same && *same) {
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
    if (asset->digest != "sha256:" + source.zip_sha256) co_return fail(ErrorKind::binary, "tosu release digest mismatch");
    auto zip_request = http::Request::get(asset->browser_download_url);
    zip_request.error_for_status = true;
    auto zip_answer = co_await app.state().client().send(std::move(zip_request));
    if (!zip_answer) co_return std::unexpected(zip_answer.error());
    if (sha256_hex(zip_answer->body) != source.zip_sha256) co_return fail(ErrorKind::binary, "tosu zip checksum mismatch");

    const fs::path staging = bin / ".tosu-staging";
    std::error_code ec;
    fs::remove_all(staging, ec);
    if (ec) co_return std::unexpected(io_error(ec.value()));
    if (auto made = files::create_dirs(staging); !made) co_return std::unexpected(made.error());
    if (auto extracted = extract_tosu_archive(zip_answer->body, staging); !extracted) {
        co_return std::unexpected(extracted.error());
    }
    auto found = find_file_recursive(staging, "tosu.exe");
    if (!found) co_return fail(ErrorKind::binary, "tosu.exe missing from approved archive");
    auto matches = file_sha256_matches(*found, source.exe_sha256);
    if (!matches) co_return std::unexpected(matches.error());
    if (!*matches) co_return fail(ErrorKind::binary, "tosu executable checksum mismatch");
    if (auto made = files::create_dirs(bin); !made) co_return std::unexpected(made.error());
    fs::copy_file(*found, target, fs::copy_options::overwrite_existing, ec);
    if (ec) co_return std::unexpected(io_error(ec.value()));
    fs::remove_all(staging, ec);
    if (auto env = write_tosu_env(bin); !env) co_return std::unexpected(env.error());
    state::push_log(app, "tosu downloaded and verified");
    co_return target;
}

}  // namespace ravo::binary_manager
