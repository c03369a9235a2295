#pragma once

#include <cstdint>
#include <string>

#include "support/json.h"

namespace ravo::state {

// The stage a running benchmark has reached.
struct BenchmarkProgress {
    std::string phase;  // "speed", "download", "render", "done"
    double percent = 0;
    std::string message;
};

// The outcome of a benchmark that ran to its end.
struct BenchmarkResult {
    std::uint64_t render_time_ms = 0;
    double download_mbps = 0;
    double upload_mbps = 0;
    std::uint64_t latency_ms = 0;
    std::uint64_t speed_test_bytes = 0;
    std::string benchmark_source;
    std::uint64_t max_render_ms = 0;
    double min_mbps = 0;
    double min_upload_mbps = 0;
    std::string gpu_name;
};

// Download and upload at least their minimums, render time at most its
// limit; equal values pass, a NaN anywhere fails.
bool is_benchmark_eligible(const BenchmarkResult& result);

}  // namespace ravo::state

template <>
struct ravo::json::Record<ravo::state::BenchmarkProgress> {
    using T = ravo::state::BenchmarkProgress;
    static constexpr std::string_view name = "BenchmarkProgress";
    static constexpr auto fields = std::make_tuple(json::required("phase", &T::phase),
                                                   json::required("percent", &T::percent),
                                                   json::required("message", &T::message));
};

template <>
struct ravo::json::Record<ravo::state::BenchmarkResult> {
    using T = ravo::state::BenchmarkResult;
    static constexpr std::string_view name = "BenchmarkResult";
    static constexpr auto fields = std::make_tuple(
        json::required("renderTimeMs", &T::render_time_ms), json::required("downloadMbps", &T::download_mbps),
        json::required("uploadMbps", &T::upload_mbps), json::required("latencyMs", &T::latency_ms),
        json::required("speedTestBytes", &T::speed_test_bytes), json::required("benchmarkSource", &T::benchmark_source),
        json::required("maxRenderMs", &T::max_render_ms), json::required("minMbps", &T::min_mbps),
        json::required("minUploadMbps", &T::min_upload_mbps), json::required("gpuName", &T::gpu_name));
};
