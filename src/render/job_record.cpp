/*
 * Reads a job assignment from JSON and checks it before it is executed. The checks cover the
 * fields every job needs, a fixed set of resolutions, and then the inputs each render mode
 * requires. The attempt id used in events falls back to the job id.
 */
#include "render/job_record.h"

#include <fmt/format.h>

#include "support/text.h"

namespace ravo::render {

Result<JobAssignment> read_job_assignment(const json::Value& payload) {
    return json::from_value<JobAssignment>(payload);
}

namespace {

bool blank(const std::optional<std::string>& text) { return !text || text::is_blank(*text); }

bool supported_resolution(const WorkerResolution& r) {
    // Only 1920x1080 or 1280x720 are accepted, at 30 or 60 fps: 1280x720@60 passes, while
    // 1920x720@30 and 1920x1080@25 are refused.
    const bool size_ok = (r.width == 1920 && r.height == 1080) || (r.width == 1280 && r.height == 720);
    return size_ok && (r.fps == 30 || r.fps == 60);
}

// An absent or negative index is invalid; 0 is valid.
bool valid_index(const std::optional<std::int64_t>& index) { return index && *index >= 0; }

}  // namespace

Result<void> validate_job_assignment(const JobAssignment& job) {
    auto refuse = [](std::string message) { return fail(ErrorKind::invalid_input, std::move(message)); };
    if (text::is_blank(job.id)) return refuse("job missing id");
    // An absent attempt number is accepted; only an explicit 0 is refused.
    if (job.attempt_number && *job.attempt_number == 0) return refuse("job declared invalid attempt number");
    if (!supported_resolution(job.resolution)) {
        return refuse(fmt::format("unexpected render resolution requested: {}x{}@{}", job.resolution.width,
                                  job.resolution.height, job.resolution.fps));
    }
    if (text::is_blank(job.output_upload_url)) return refuse("job missing output upload URL");
    if (text::is_blank(job.output_storage_key)) return refuse("job missing output storage key");
    if (job.max_output_size_bytes == 0) return refuse("job declared invalid max output size");
    // Autoplay needs a non-blank mapset URL and an index of at least 0; any replay URL is not
    // checked.
    if (job.render_mode == WorkerRenderMode::autoplay) {
        if (blank(job.mapset_url) || !valid_index(job.difficulty_index)) {
            return refuse("autoplay job missing valid mapset URL or difficulty index");
        }
        return {};
    }
    if (blank(job.replay_url)) return refuse("replay job missing replay URL");
    // For a replay job a mapset requires a valid index, while a beatmap URL is only checked for
    // presence, not for blankness.
    if (job.mapset_url) {
        if (!valid_index(job.difficulty_index)) return refuse("replay job missing valid difficulty index for mapset");
    } else if (!job.beatmap_url) {
        return refuse("replay job missing resolved mapset or beatmap URL");
    }
    return {};
}

std::string job_attempt_id(const JobAssignment& job) {
    // A blank attempt id counts as absent.
    if (job.attempt_id && !text::is_blank(*job.attempt_id)) return *job.attempt_id;
    return job.id;
}

}  // namespace ravo::render
