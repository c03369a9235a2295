#include "binary_manager/renderer_binary.h"

#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "auth/api_response.h"
#include "auth/service_access.h"
#include "state/activity_log.h"
#include "state/settings.h"
#include "support/digest.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/text.h"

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

// Collects the body up to `limit` bytes; one byte more aborts the transfer.
struct Collected {
    std::mutex mutex;
    std::string bytes;
    bool oversize = false;
};

}  // namespace

asio::awaitable<Result<fs::path>> ensure_renderer_binary(state::AppHandle app) {
    auto config = state::load_config(app.paths());
    if (!config) co_return std::unexpected(config.error());
    const std::string override_path(text::trim(config->renderer_override_path));
    if (!override_path.empty()) {
        std::error_code ec;
        (void)fs::status(override_path, ec);
        if (!ec && fs::exists(fs::status(override_path, ec))) co_return fs::path(override_path);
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

    if (auto same = file_sha256_matches(managed, manifest->sha256); same && *same) co_return managed;

    const std::string download_url =
        manifest->download_url ? *manifest->download_url : base + "/client-binaries/renderer/windows/download";
    state::push_log(app, fmt::format("Downloading Ravo renderer {}", manifest->version));

    auto collected = std::make_shared<Collected>();
    const std::uint64_t limit = manifest->size_bytes;
    auto request = http::Request::get(download_url);
    request.bearer(**token);
    request.error_for_status = true;
    request.on_chunk = [collected, limit](std::span<const std::byte> chunk) {
        std::lock_guard lock(collected->mutex);
        if (collected->bytes.size() + chunk.size() > limit) {
            collected->oversize = true;
            return false;
        }
        collected->bytes.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        return true;
    };
    auto outcome = co_await app.state().client().transfer(std::move(request));
    std::string body;
    bool oversize = false;
    {
        std::lock_guard lock(collected->mutex);
        body = std::move(collected->bytes);
        oversize = collected->oversize;
    }
    if (!outcome) {
        if (oversize) co_return fail(ErrorKind::binary, "renderer size mismatch");
        co_return std::unexpected(outcome.error().error);
    }
    if (body.size() != manifest->size_bytes) co_return fail(ErrorKind::binary, "renderer size mismatch");
    if (sha256_hex(body) != manifest->sha256) co_return fail(ErrorKind::binary, "renderer checksum mismatch");

    if (auto made = files::create_dirs(app.paths().bin_dir); !made) co_return std::unexpected(made.error());
    if (auto written = files::write_atomic(managed, body, executable_mode); !written) {
        co_return std::unexpected(written.error());
    }
    state::push_log(app, "Ravo renderer downloaded and verified");
    co_return managed;
}

}  // namespace ravo::binary_manager
