#include "binary_manager/renderer_binary.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "auth/api_response.h"
#include "binary_manager/one_at_a_time.h"
#include "auth/service_access.h"
#include "state/activity_log.h"
#include "state/settings.h"
#include "support/digest.h"
#include "support/file_access.h"
#include "support/files.h"
#include "support/hashing_writer.h"
#include "support/http_client.h"
#include "support/text.h"
#include "support/url.h"

namespace ravo::binary_manager {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::string sha256_hex(std::string_view bytes) { return digest::sha256_hex(bytes); }

Result<bool> file_sha256_matches(const fs::path& path, std::string_view expected) {
    std::error_code ec;
    if (!fs::exists(path, ec) || ec) return false;
    auto actual = digest::file_sha256_hex(path);
    if (!actual) return std::unexpected(actual.error());
    if (actual->size() != expected.size()) return false;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>((*actual)[i])) !=
            std::tolower(static_cast<unsigned char>(expected[i]))) {
            return false;
        }
    }
    return true;
}

namespace {

constexpr fs::perms executable_mode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec;

// The download of a build, written to a temporary file beside the managed
// copy as it arrives and hashed on the way (on the writer's own thread), so
// that memory stays bounded whatever its size. Shared with the HTTP client's
// thread.
struct StagedDownload {
    std::mutex mutex;
    fs::path path;
    std::unique_ptr<digest::HashingWriter> writer;
    std::uint64_t size = 0;
    std::uint64_t limit = 0;
    bool oversize = false;

    // Under the mutex. One byte more than the manifest's size aborts, and
    // so does a piece that comes after the outcome was taken.
    bool write(std::span<const std::byte> chunk) {
        if (chunk.size() > limit - size) {
            oversize = true;
            return false;
        }
        if (!writer || !writer->write(chunk)) return false;
        size += chunk.size();
        return true;
    }
};

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// Builds are installed one at a time, so that two preparations never
// download the same build twice or write the same file.
OneAtATime& installation_turns() {
    static OneAtATime turns;
    return turns;
}

// Downloads the build into the temporary file, checks its size and digest
// against the manifest and renames it over the managed copy.
asio::awaitable<Result<void>> install_build(state::AppHandle app, http::Request request,
                                            const RendererManifest& manifest, fs::path managed) {
    if (auto made = files::create_dirs(managed.parent_path()); !made) co_return std::unexpected(made.error());
    auto staged = std::make_shared<StagedDownload>();
    staged->path = managed.parent_path() / ("." + managed.filename().string() + ".download");
    staged->limit = manifest.size_bytes;
    auto opened = digest::HashingWriter::create(staged->path, digest::Algorithm::sha256);
    if (!opened) co_return std::unexpected(opened.error());
    staged->writer = std::move(*opened);
    request.on_chunk = [staged](std::span<const std::byte> chunk) {
        std::lock_guard lock(staged->mutex);
        return staged->write(chunk);
    };
    auto outcome = co_await app.state().client().transfer(std::move(request));

    std::lock_guard lock(staged->mutex);
    auto refuse = [&](AppError error) -> Result<void> {
        staged->writer.reset();
        remove_quietly(staged->path);
        return std::unexpected(std::move(error));
    };
    if (staged->oversize) co_return refuse(AppError{ErrorKind::binary, "renderer size mismatch"});
    // A failed write aborts the transfer; its error is the one to tell.
    if (auto failed = staged->writer->failure()) co_return refuse(*failed);
    if (!outcome) co_return refuse(outcome.error().error);
    auto digest = staged->writer->finish();
    if (!digest) co_return refuse(digest.error());
    staged->writer.reset();
    if (staged->size != manifest.size_bytes) co_return refuse(AppError{ErrorKind::binary, "renderer size mismatch"});
    if (*digest != manifest.sha256) co_return refuse(AppError{ErrorKind::binary, "renderer checksum mismatch"});
    std::error_code ec;
    fs::permissions(staged->path, executable_mode, ec);
    if (!ec) fs::rename(staged->path, managed, ec);
    if (ec) co_return refuse(io_error(ec));
    co_return Result<void>{};
}

}  // namespace

bool download_may_carry_token(std::string_view download_url, std::string_view api_base) {
    auto target = url::parse(download_url);
    auto api = url::parse(api_base);
    // The parser drops a default port, so equal ports mean equal origins.
    if (!target || !api || target->scheme != api->scheme || target->host != api->host || target->port != api->port) {
        return false;
    }
    const bool loopback = target->host == "localhost" || target->host == "127.0.0.1" || target->host == "[::1]";
    return target->scheme == "https" || (target->scheme == "http" && loopback);
}

asio::awaitable<Result<fs::path>> ensure_renderer_binary(state::AppHandle app) {
    auto config = state::load_config(app.paths());
    if (!config) co_return std::unexpected(config.error());
    const fs::path override_path = files::path_from_utf8(text::trim(config->renderer_override_path));
    if (!override_path.empty()) {
        std::error_code ec;
        (void)fs::status(override_path, ec);
        if (!ec && fs::exists(fs::status(override_path, ec))) co_return override_path;
    }
    const fs::path managed = app.paths().bin_dir / renderer_file_name;

    auto token = co_await auth::valid_access_token(app);
    if (!token) co_return std::unexpected(token.error());
    if (!*token) co_return fail(ErrorKind::auth, "login required to download renderer");
    const std::string base = auth::trim_base_url(config->api_url);

    auto manifest_request = http::Request::get(base + "/client-binaries/renderer/windows/manifest");
    manifest_request.bearer(**token);
    manifest_request.error_for_status = true;
    auto answer = co_await app.state().client().send(std::move(manifest_request));
    if (!answer) co_return std::unexpected(answer.error());
    auto manifest = auth::decode_api_response<RendererManifest>(answer->body);
    if (!manifest) co_return std::unexpected(manifest.error());

    // A preparation that waited finds the build its predecessor installed.
    auto turn = co_await installation_turns().wait();
    if (auto same = file_sha256_matches(managed, manifest->sha256); same && *same) co_return managed;

    const std::string download_url =
        manifest->download_url ? *manifest->download_url : base + "/client-binaries/renderer/windows/download";
    state::push_log(app, fmt::format("Downloading Ravo renderer {}", manifest->version));

    auto request = http::Request::get(download_url);
    if (download_may_carry_token(download_url, base)) request.bearer(**token);
    request.error_for_status = true;
    if (auto installed = co_await install_build(app, std::move(request), *manifest, managed); !installed) {
        co_return std::unexpected(installed.error());
    }
    state::push_log(app, "Ravo renderer downloaded and verified");
    co_return managed;
}

}  // namespace ravo::binary_manager
