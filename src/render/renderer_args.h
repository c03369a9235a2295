#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "render/job_record.h"

namespace ravo::render {

// The input and side files of one job, each set once its file is in place.
struct JobInputPaths {
    std::optional<std::filesystem::path> replay;
    std::optional<std::filesystem::path> beatmap;
    std::optional<std::filesystem::path> mapset;
    std::optional<std::filesystem::path> skin;
    std::optional<std::filesystem::path> hud_config;
    std::optional<std::filesystem::path> autoplay_mods;
};

// The renderer's command line, one element per argument (never a shell
// line: the launcher passes each element as it stands).
std::vector<std::string> build_renderer_args(const JobAssignment& job, const JobInputPaths& paths,
                                             const std::filesystem::path& output_path,
                                             const std::filesystem::path& songs_dir,
                                             const std::optional<std::filesystem::path>& report_path);

// The number in the last run of digits and "." before the first "%".
std::optional<double> parse_progress_percent(std::string_view line);
// The adapter name of a "GPU:"/"gpu:" line that does not report a frame rate.
std::optional<std::string> parse_gpu_line(std::string_view line);
// Appends the line (after "\n" when the text is not empty) and drops whole
// characters from the front until the text fits in `limit` bytes.
void append_bounded_tail(std::string& text, std::string_view line, std::size_t limit);

// A float in its shortest round-trip fixed form, without exponent or
// trailing zeros ("100", "42.5", "0.0000001").
std::string format_plain_float(double value);

}  // namespace ravo::render
