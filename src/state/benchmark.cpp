#include "state/benchmark.h"

namespace ravo::state {

bool is_benchmark_eligible(const BenchmarkResult& r) {
    // Written as >= / <= so that a NaN on either side fails the rule.
    return r.download_mbps >= r.min_mbps && r.upload_mbps >= r.min_upload_mbps && r.render_time_ms <= r.max_render_ms;
}

}  // namespace ravo::state
