/*
 * Builds the renderer's command line from a job and its downloaded input paths, and reads the
 * lines the renderer prints. Those parsers pick out progress percentages and a GPU name, and keep
 * a bounded tail of the output. Numbers are written and read with `to_chars` and `from_chars`, so
 * the text does not depend on the locale.
 */
#include "render/renderer_args.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "support/files.h"
#include "support/text.h"

namespace ravo::render {

std::string format_plain_float(double value) {
    // Adding +0.0 turns -0.0 into +0.0.
    value += 0.0;  // -0 is written 0
    char buffer[400];
    // Fixed notation without a precision gives the shortest text that reads back exactly. For
    // example, 12.5 gives "12.5" and 1e20 gives "100000000000000000000". 400 bytes hold the widest
    // double in this form.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (ec != std::errc{}) return "0";
    return std::string(buffer, end);
}

namespace {

// NaN and infinities are dropped, and "+ 0.0" again clears a negative zero left by clamping.
std::optional<double> limited(const std::optional<double>& value, double lo, double hi) {
    if (!value || !std::isfinite(*value)) return std::nullopt;
    return std::clamp(*value, lo, hi) + 0.0;
}

void add(std::vector<std::string>& args, std::string flag, std::string value) {
    args.push_back(std::move(flag));
    args.push_back(std::move(value));
}

std::string path_arg(const std::filesystem::path& path) { return path.string(); }

}  // namespace

std::vector<std::string> build_renderer_args(const JobAssignment& job, const JobInputPaths& paths,
                                             const std::filesystem::path& output_path,
                                             const std::filesystem::path& songs_dir,
                                             const std::optional<std::filesystem::path>& report_path) {
    std::vector<std::string> args;
    const std::string diff_index = std::to_string(job.difficulty_index.value_or(0));
    // Autoplay always passes the mapset and mods flags, even with an empty path. Replay passes the
    // mapset and difficulty only when a mapset was downloaded.
    if (job.render_mode == WorkerRenderMode::autoplay) {
        add(args, "--mapset", paths.mapset ? path_arg(*paths.mapset) : std::string());
        add(args, "--diff-index", diff_index);
        add(args, "--autoplay-mods-config", paths.autoplay_mods ? path_arg(*paths.autoplay_mods) : std::string());
    } else {
        add(args, "--replay", paths.replay ? path_arg(*paths.replay) : std::string());
        if (paths.mapset) {
            add(args, "--mapset", path_arg(*paths.mapset));
            add(args, "--diff-index", diff_index);
        }
    }
    add(args, "--width", std::to_string(job.resolution.width));
    add(args, "--height", std::to_string(job.resolution.height));
    add(args, "--fps", std::to_string(job.resolution.fps));
    add(args, "--out", path_arg(output_path));
    add(args, "--songs-dir", path_arg(songs_dir));
    if (paths.skin) add(args, "--skin", path_arg(*paths.skin));
    if (paths.hud_config) add(args, "--hud-config", path_arg(*paths.hud_config));
    if (auto v = limited(job.bg_opacity, 0, 100)) add(args, "--bg-opacity", format_plain_float(*v));
    if (auto v = limited(job.scroll_speed, 1, 60)) add(args, "--ss", format_plain_float(*v));
    if (auto v = limited(job.motion_blur_percent, 0, 100); v && *v > 0) {
        // Rounded to a whole percent, so 37.6 is sent as "38".
        add(args, "--motion-blur", format_plain_float(std::round(*v)));
    }
    if (auto v = limited(job.background_blur_percent, 0, 100); v && *v > 0) {
        add(args, "--bg-blur", format_plain_float(std::round(*v)));
    }
    // Comparing the optional with false is true only for a present false.
    if (job.background_video_enabled == false) args.emplace_back("--no-bg-video");
    if (job.storyboard_enabled == false) args.emplace_back("--no-storyboard");
    if (job.skin_animations_enabled == false) args.emplace_back("--no-skin-animations");
    if (job.combo_images_enabled == false) args.emplace_back("--no-combo-burst");
    if (auto v = limited(job.music_volume, 0, 100)) add(args, "--music-volume", format_plain_float(*v));
    if (auto v = limited(job.hitsound_volume, 0, 100)) add(args, "--hitsound-volume", format_plain_float(*v));
    if (paths.beatmap) add(args, "--osu", path_arg(*paths.beatmap));
    if (report_path) add(args, "--report-out", path_arg(*report_path));
    return args;
}

// Reads the number just before the first '%', skipping anything between them. For example,
// "Rendering 45.5 %" gives 45.5, while "v1.2.3%" has two dots and gives nothing.
std::optional<double> parse_progress_percent(std::string_view line) {
    const auto percent = line.find('%');
    if (percent == std::string_view::npos) return std::nullopt;
    std::string_view before = line.substr(0, percent);
    auto is_part = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
    std::size_t end = before.size();
    while (end > 0 && !is_part(before[end - 1])) --end;
    if (end == 0) return std::nullopt;
    std::size_t start = end;
    while (start > 0 && is_part(before[start - 1])) --start;
    const std::string_view piece = before.substr(start, end - start);
    if (std::count(piece.begin(), piece.end(), '.') > 1 || piece == ".") return std::nullopt;
    // from_chars reads ".5" and "5." alike, and "." whatever the locale; the
    // piece holds only digits and one dot.
    double value = 0;
    auto [stop, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // The piece has no exponent, so out of range means many digits. A non-zero whole part gives
    // infinity, and something like "0.000…1" gives 0.
    if (ec == std::errc::result_out_of_range) {
        // Beyond a double: too large with a non-zero digit before the point,
        // otherwise too small.
        const auto whole = piece.substr(0, piece.find('.'));
        const bool large = whole.find_first_not_of('0') != std::string_view::npos;
        return large ? std::numeric_limits<double>::infinity() : 0.0;
    }
    // The whole piece must be consumed by the parse.
    if (ec != std::errc{} || stop != piece.data() + piece.size()) return std::nullopt;
    return value;
}

std::optional<std::string> parse_gpu_line(std::string_view line) {
    const std::string_view trimmed = text::trim(line);
    if (trimmed.size() < 4) return std::nullopt;
    const std::string_view head = trimmed.substr(0, 4);
    // Only "GPU:" and "gpu:" match, not mixed case such as "Gpu:".
    if (head != "GPU:" && head != "gpu:") return std::nullopt;
    const std::string_view rest = text::trim(trimmed.substr(4));
    if (rest.empty()) return std::nullopt;
    std::string lower(rest);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // A line mentioning fps in any case is a frame-rate report, not a device name. For example,
    // "GPU: 60 FPS" yields nothing.
    if (lower.find("fps") != std::string::npos) return std::nullopt;
    return std::string(rest);
}

void append_bounded_tail(std::string& text, std::string_view line, std::size_t limit) {
    // The newline only separates lines, so the first line is stored without one.
    if (!text.empty()) text += '\n';
    text += line;
    if (text.size() <= limit) return;
    std::size_t cut = text.size() - limit;
    // Move forward to the next character boundary so no character is split.
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
    text.erase(0, cut);
}

}  // namespace ravo::render
