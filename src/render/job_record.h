/*
 * Describes a render job as the service assigns it and tells the json reader how to fill it. The
 * `json::Enum` specialization gives the wire names of the render modes, and the two `json::Record`
 * specializations pair each camelCase key with a member, marking it required or optional.
 * `read_job_assignment` turns a parsed payload into the record, `validate_job_assignment` checks
 * it, and `job_attempt_id` picks the id that the job's events carry.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace ravo::render {

// Kept in the order of the wire names in the `json::Enum` specialization below: replay pairs with
// "REPLAY" and autoplay with "AUTOPLAY".
enum class WorkerRenderMode : std::uint8_t { replay, autoplay };

// Output size and frame rate of a render.
struct WorkerResolution {
    // All three are required keys in the Record below, so these zero defaults stand only until a
    // payload is read.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
};

// A render job as the service assigns it ("job:assigned"). Read once,
// never changed; text fields hold what the service sent, untrimmed.
struct JobAssignment {
    std::string id;
    // A blank or missing value makes `job_attempt_id` fall back to `id`.
    std::optional<std::string> attempt_id;
    std::optional<std::uint32_t> attempt_number;
    std::string user_id;
    // A required key, so the replay default is never the value read from a payload.
    WorkerRenderMode render_mode = WorkerRenderMode::replay;
    std::optional<std::string> replay_url;
    std::optional<std::string> replay_extension;
    std::optional<std::string> beatmap_url;
    std::optional<std::string> beatmap_extension;
    std::optional<std::string> mapset_url;
    std::optional<std::string> mapset_extension;
    // `build_renderer_args` passes this as "--diff-index", using 0 when it is absent.
    std::optional<std::int64_t> difficulty_index;
    std::optional<std::string> difficulty_name;
    std::optional<json::Value> autoplay_mods;
    std::optional<std::string> skin_url;
    std::optional<std::string> skin_extension;
    std::string output_upload_url;
    std::string output_storage_key;
    // A required key; unlike the optional fields, it has no "absent" state.
    std::uint64_t max_output_size_bytes = 0;
    std::optional<json::Value> hud_config;
    // `build_renderer_args` clamps this to 0..100. It drops a NaN or infinite value, so the
    // renderer then falls back to its own default.
    std::optional<double> bg_opacity;
    // Clamped to 1..60 for the renderer, so 0.5 is sent as "1".
    std::optional<double> scroll_speed;
    // Clamped to 0..100 and rounded before it is passed on. A value of 0 adds no flag at all.
    std::optional<double> motion_blur_percent;
    std::optional<double> background_blur_percent;
    // For this flag and the three below, only an explicit false adds a "--no-..." argument. Absent
    // or true leaves the renderer's default.
    std::optional<bool> background_video_enabled;
    std::optional<bool> storyboard_enabled;
    std::optional<bool> skin_animations_enabled;
    std::optional<bool> combo_images_enabled;
    std::optional<double> music_volume;
    std::optional<double> hitsound_volume;
    WorkerResolution resolution;
};

// Reads the "job:assigned" payload (already parsed). Failures are `json`
// errors with the reader's text and no position.
Result<JobAssignment> read_job_assignment(const json::Value& payload);

// The checks run before anything is prepared or downloaded; failures are
// `invalid_input` errors.
Result<void> validate_job_assignment(const JobAssignment& job);

// The attempt id sent with every event of the job: `attemptId` when it is
// not blank (sent untrimmed), else `id`.
std::string job_attempt_id(const JobAssignment& job);

}  // namespace ravo::render

template <>
struct ravo::json::Enum<ravo::render::WorkerRenderMode> {
    static constexpr std::array<std::string_view, 2> names{"REPLAY", "AUTOPLAY"};
};

template <>
struct ravo::json::Record<ravo::render::WorkerResolution> {
    using T = ravo::render::WorkerResolution;
    static constexpr std::string_view name = "WorkerResolution";
    // Each entry pairs a wire key with a member pointer. All three keys must be present.
    static constexpr auto fields = std::make_tuple(json::required("width", &T::width),
                                                   json::required("height", &T::height),
                                                   json::required("fps", &T::fps));
};

template <>
struct ravo::json::Record<ravo::render::JobAssignment> {
    using T = ravo::render::JobAssignment;
    static constexpr std::string_view name = "JobAssignment";
    // The required keys are id, userId, renderMode, outputUploadUrl, outputStorageKey,
    // maxOutputSizeBytes and resolution (seven in all). Every other key may be missing from the
    // payload.
    static constexpr auto fields = std::make_tuple(
        json::required("id", &T::id), json::optional("attemptId", &T::attempt_id),
        json::optional("attemptNumber", &T::attempt_number), json::required("userId", &T::user_id),
        json::required("renderMode", &T::render_mode), json::optional("replayUrl", &T::replay_url),
        json::optional("replayExtension", &T::replay_extension), json::optional("beatmapUrl", &T::beatmap_url),
        json::optional("beatmapExtension", &T::beatmap_extension), json::optional("mapsetUrl", &T::mapset_url),
        json::optional("mapsetExtension", &T::mapset_extension),
        json::optional("difficultyIndex", &T::difficulty_index),
        json::optional("difficultyName", &T::difficulty_name), json::optional("autoplayMods", &T::autoplay_mods),
        json::optional("skinUrl", &T::skin_url), json::optional("skinExtension", &T::skin_extension),
        json::required("outputUploadUrl", &T::output_upload_url),
        json::required("outputStorageKey", &T::output_storage_key),
        json::required("maxOutputSizeBytes", &T::max_output_size_bytes),
        json::optional("hudConfig", &T::hud_config), json::optional("bgOpacity", &T::bg_opacity),
        json::optional("scrollSpeed", &T::scroll_speed),
        json::optional("motionBlurPercent", &T::motion_blur_percent),
        json::optional("backgroundBlurPercent", &T::background_blur_percent),
        json::optional("backgroundVideoEnabled", &T::background_video_enabled),
        json::optional("storyboardEnabled", &T::storyboard_enabled),
        json::optional("skinAnimationsEnabled", &T::skin_animations_enabled),
        json::optional("comboImagesEnabled", &T::combo_images_enabled),
        json::optional("musicVolume", &T::music_volume), json::optional("hitsoundVolume", &T::hitsound_volume),
        json::required("resolution", &T::resolution));
};
