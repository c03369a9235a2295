#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "state/benchmark.h"
#include "state/managed_state.h"
#include "support/json.h"
#include "support/result.h"

namespace ravo::benchmark {

struct BenchmarkDownloadSource {
    std::string label;
    std::string url;
    std::uint64_t bytes = 0;  // body bytes after which the download test stops
};

// The service's benchmark configuration.
struct BenchmarkConfigPayload {
    double min_download_mbps = 0;
    double min_upload_mbps = 0;
    std::uint64_t max_render_ms = 0;
    std::uint64_t upload_bytes = 0;
    std::vector<BenchmarkDownloadSource> download_sources;
    std::string upload_url;
    std::optional<std::string> replay_url;
    std::optional<std::string> mapset_url;
};

// The configuration of a service without the configuration endpoint.
BenchmarkConfigPayload legacy_benchmark_config();

struct SpeedTestResult {
    std::string source_label;
    double download_mbps = 0;
    double upload_mbps = 0;
    std::uint64_t latency_ms = 0;
    std::uint64_t bytes = 0;
};

struct BenchmarkAssets {
    std::filesystem::path replay;
    std::filesystem::path mapset;
};

struct RenderTestResult {
    std::uint64_t render_time_ms = 0;
    std::string gpu_name;
};

// The service's configuration (a 404 gives the legacy one) with its
// defaults applied.
boost::asio::awaitable<Result<BenchmarkConfigPayload>> fetch_benchmark_config(state::AppHandle app,
                                                                              std::string token);
boost::asio::awaitable<Result<SpeedTestResult>> run_speed_test(state::AppHandle app, std::string token,
                                                               BenchmarkConfigPayload config);
boost::asio::awaitable<Result<double>> run_upload_test(state::AppHandle app, std::string token,
                                                       BenchmarkConfigPayload config);
// One test file into the temporary folder, at most `cap` bytes.
boost::asio::awaitable<Result<std::filesystem::path>> download_benchmark_asset(state::AppHandle app,
                                                                               std::string token, std::string url,
                                                                               std::string extension,
                                                                               std::uint64_t cap);
boost::asio::awaitable<Result<BenchmarkAssets>> download_benchmark_assets(state::AppHandle app, std::string token,
                                                                          BenchmarkConfigPayload config);
// Times the test render; the three temporary files are removed whatever
// the outcome.
boost::asio::awaitable<Result<RenderTestResult>> run_render_test(state::AppHandle app,
                                                                 std::filesystem::path renderer,
                                                                 BenchmarkAssets assets);
// The whole benchmark: sign-in, slots, configuration, speed, renderer,
// test render, verdict; stores the result and answers it.
boost::asio::awaitable<Result<state::BenchmarkResult>> perform_benchmark(state::AppHandle app);

// "{status}: {tail}" for a failed test render.
std::string render_failure_text(int exit_code, std::string_view stderr_tail);

}  // namespace ravo::benchmark

template <>
struct ravo::json::Record<ravo::benchmark::BenchmarkDownloadSource> {
    using T = ravo::benchmark::BenchmarkDownloadSource;
    static constexpr std::string_view name = "BenchmarkDownloadSource";
    static constexpr auto fields = std::make_tuple(json::required("label", &T::label), json::required("url", &T::url),
                                                   json::required("bytes", &T::bytes));
};

template <>
struct ravo::json::Record<ravo::benchmark::BenchmarkConfigPayload> {
    using T = ravo::benchmark::BenchmarkConfigPayload;
    static constexpr std::string_view name = "BenchmarkConfigPayload";
    static constexpr auto fields = std::make_tuple(
        json::required("minDownloadMbps", &T::min_download_mbps), json::required("minUploadMbps", &T::min_upload_mbps),
        json::required("maxRenderMs", &T::max_render_ms), json::required("uploadBytes", &T::upload_bytes),
        json::required("downloadSources", &T::download_sources), json::required("uploadUrl", &T::upload_url),
        json::optional("replayUrl", &T::replay_url), json::optional("mapsetUrl", &T::mapset_url));
};
