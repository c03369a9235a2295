// The job record reader, its validation, the transfer rules and the
// renderer's command line and output parsing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "render/job_record.h"
#include "render/job_transfer.h"
#include "render/renderer_args.h"
#include "support/files.h"
#include "test_support/temp_dir.h"

namespace ravo::render {
namespace {

using nlohmann::json;

// This record reads and validates as a replay job. Reading only needs the seven keys other than
// replayUrl and beatmapUrl; validation uses those two as well.
json minimal_job() {
    return {{"id", "job-1"},
            {"userId", "u-1"},
            {"renderMode", "REPLAY"},
            {"replayUrl", "files/replay"},
            {"beatmapUrl", "files/map"},
            {"outputUploadUrl", "https://up.example/x"},
            {"outputStorageKey", "videos/1.mp4"},
            {"maxOutputSizeBytes", 1000},
            {"resolution", {{"width", 1920}, {"height", 1080}, {"fps", 60}}}};
}

// Returns "ok" or the reader's own message, so cases can compare reading failures as plain text.
std::string read_error(const json& payload) {
    auto job = read_job_assignment(payload);
    return job ? std::string("ok") : job.error().message;
}

TEST(JobRecord, ReadingTable) {
    struct Case {
        const char* why;
        std::function<void(json&)> change;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"the seven required keys suffice", [](json&) {}, "ok"},
        {"unknown keys are skipped", [](json& j) { j["extra"] = {{"a", {1, 2}}}; }, "ok"},
        {"null id is a wrong type", [](json& j) { j["id"] = nullptr; }, "invalid type: null, expected a string"},
        {"missing id before missing resolution",
         [](json& j) {
             // With both fields missing, the reported field is id.
             j.erase("id");
             j.erase("resolution");
         },
         "missing field `id`"},
        {"negative u32", [](json& j) { j["attemptNumber"] = -1; }, "invalid value: integer `-1`, expected u32"},
        {"float for u32", [](json& j) { j["attemptNumber"] = 1.0; }, "invalid type: floating point `1.0`, expected u32"},
        {"i64 overflow", [](json& j) { j["difficultyIndex"] = 9223372036854775808ull; },
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"integer for boolean", [](json& j) { j["storyboardEnabled"] = 1; },
         "invalid type: integer `1`, expected a boolean"},
        {"mode names are exact", [](json& j) { j["renderMode"] = "replay"; },
         "unknown variant `replay`, expected `REPLAY` or `AUTOPLAY`"},
        {"a one-key mode object reads", [](json& j) { j["renderMode"] = {{"AUTOPLAY", nullptr}}; }, "ok"},
        {"resolution as an array", [](json& j) { j["resolution"] = {1920, 1080, 60}; }, "ok"},
        {"resolution without fps", [](json& j) { j["resolution"].erase("fps"); }, "missing field `fps`"},
    };
    for (const auto& c : cases) {
        json payload = minimal_job();
        c.change(payload);
        EXPECT_EQ(read_error(payload), c.expected) << c.why;
    }
}

TEST(JobRecord, OptionalJsonValuesAndArrayForm) {
    json payload = minimal_job();
    payload["hudConfig"] = nullptr;
    payload["autoplayMods"] = "HDDT";
    // An integer given for a floating-point field is read as that number, here 1.0.
    payload["bgOpacity"] = 1;
    auto job = read_job_assignment(payload);
    ASSERT_TRUE(job) << job.error().message;
    EXPECT_FALSE(job->hud_config);
    ASSERT_TRUE(job->autoplay_mods);
    EXPECT_EQ(*job->autoplay_mods, "HDDT");
    EXPECT_EQ(job->bg_opacity, 1.0);

    // The array form: the 31 fields in order, optional ones null.
    json full = json::array();
    // The array form is positional: index 0 is the id, 3 the user, 4 the mode, 16 to 18 the upload
    // URL, storage key and size limit, and 30 the resolution. Every other slot is null here.
    for (int i = 0; i < 31; ++i) full.push_back(nullptr);
    full[0] = "job-1";
    full[3] = "u-1";
    full[4] = "REPLAY";
    full[16] = "https://up.example/x";
    full[17] = "k";
    full[18] = 5;
    full[30] = {1920, 1080, 60};
    EXPECT_EQ(read_error(full), "ok");
    json short_array = full;
    short_array.erase(30);
    // One element short fails with the expected count of 31.
    EXPECT_EQ(read_error(short_array), "invalid length 30, expected struct JobAssignment with 31 elements");
    json long_array = full;
    long_array.push_back(1);
    // One element over fails separately, as too many elements.
    EXPECT_EQ(read_error(long_array), "invalid length 32, expected fewer elements in array");
    EXPECT_EQ(read_error(json("job")), "invalid type: string \"job\", expected struct JobAssignment");
}

TEST(JobRecord, ValidationTable) {
    struct Case {
        const char* why;
        std::function<void(json&)> change;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"valid replay job", [](json&) {}, "ok"},
        {"blank id (U+3000)", [](json& j) { j["id"] = "\u3000"; }, "job missing id"},
        {"blank id wins over resolution",
         [](json& j) {
             // The blank id is reported even though the 59 fps resolution is also invalid.
             j["id"] = "  ";
             j["resolution"]["fps"] = 59;
         },
         "job missing id"},
        {"attempt number 0", [](json& j) { j["attemptNumber"] = 0; }, "job declared invalid attempt number"},
        {"odd frame rate", [](json& j) { j["resolution"]["fps"] = 59; },
         "unexpected render resolution requested: 1920x1080@59"},
        {"swapped size", [](json& j) { j["resolution"] = {1080, 1920, 30}; },
         "unexpected render resolution requested: 1080x1920@30"},
        {"720p at 30 passes", [](json& j) { j["resolution"] = {1280, 720, 30}; }, "ok"},
        {"blank upload URL", [](json& j) { j["outputUploadUrl"] = " "; }, "job missing output upload URL"},
        {"blank storage key", [](json& j) { j["outputStorageKey"] = ""; }, "job missing output storage key"},
        {"zero max size", [](json& j) { j["maxOutputSizeBytes"] = 0; }, "job declared invalid max output size"},
        {"autoplay with negative index",
         [](json& j) {
             j["renderMode"] = "AUTOPLAY";
             j["mapsetUrl"] = "m";
             j["difficultyIndex"] = -1;
         },
         "autoplay job missing valid mapset URL or difficulty index"},
        {"autoplay needs no replay",
         [](json& j) {
             j["renderMode"] = "AUTOPLAY";
             j.erase("replayUrl");
             j["mapsetUrl"] = "m";
             j["difficultyIndex"] = 0;
         },
         "ok"},
        {"replay without replay URL", [](json& j) { j.erase("replayUrl"); }, "replay job missing replay URL"},
        {"replay with empty mapset URL and no index", [](json& j) { j["mapsetUrl"] = ""; },
         "replay job missing valid difficulty index for mapset"},
        {"replay with neither source", [](json& j) { j.erase("beatmapUrl"); },
         "replay job missing resolved mapset or beatmap URL"},
    };
    for (const auto& c : cases) {
        json payload = minimal_job();
        c.change(payload);
        auto job = read_job_assignment(payload);
        // Every case must read successfully, so any failure seen here comes from validation alone.
        ASSERT_TRUE(job) << c.why << ": " << job.error().message;
        auto valid = validate_job_assignment(*job);
        EXPECT_EQ(valid ? std::string("ok") : valid.error().message, c.expected) << c.why;
        if (!valid) {
            // Every validation failure is classed as invalid input.
            EXPECT_EQ(valid.error().kind, ErrorKind::invalid_input) << c.why;
        }
    }
}

TEST(JobRecord, AttemptId) {
    JobAssignment job;
    job.id = "j";
    EXPECT_EQ(job_attempt_id(job), "j");
    // A blank attempt id falls back to the job id.
    job.attempt_id = "  ";
    EXPECT_EQ(job_attempt_id(job), "j");
    job.attempt_id = " a1 ";
    EXPECT_EQ(job_attempt_id(job), " a1 ");  // sent untrimmed
}

TEST(TransferUrl, ResolutionTable) {
    // The base has a path, /base, and a port that the cases show being kept or dropped.
    const std::string api = "http://127.0.0.1:8080/base";
    struct Case {
        const char* why;
        std::string raw;
        std::string api;
        std::string expected;  // URL, or "!" + error message
    };
    // Paths starting with /api/ resolve against the origin alone. Other relative paths land below
    // the base path, with one leading slash dropped, and "//" never names a host. Plain http is
    // refused except to loopback, and an unparsable API URL fails every case, absolute addresses
    // included.
    const std::vector<Case> cases = {
        {"/api/ keeps the port, drops the path", "/api/jobs/7/replay", api, "http://127.0.0.1:8080/api/jobs/7/replay"},
        {"relative lands below the base path", "files/7/replay.osr", api, "http://127.0.0.1:8080/base/files/7/replay.osr"},
        {"a leading slash is dropped", "/files/7/replay.osr", api, "http://127.0.0.1:8080/base/files/7/replay.osr"},
        {"two slashes cannot name a host", "//evil.example/x", api, "http://127.0.0.1:8080/base/evil.example/x"},
        {"blank resolves to the base", "  ", api, "http://127.0.0.1:8080/base/"},
        {"white space is trimmed", " https://cdn.example/a ", api, "https://cdn.example/a"},
        {"upper-case scheme stays absolute", "HTTPS://cdn.example/a", api, "https://cdn.example/a"},
        {"ftp is refused", "ftp://cdn.example/a", api,
         "!only HTTPS URLs are allowed for worker transfers: ftp://cdn.example/a"},
        {"http to a LAN host is refused", "http://192.168.1.2/a", api,
         "!only HTTPS URLs are allowed for worker transfers: http://192.168.1.2/a"},
        {"http to localhost passes", "http://localhost:9/a", api, "http://localhost:9/a"},
        {"a broken API URL fails even absolute addresses", "https://cdn.example/a", "not a url",
         "!invalid API URL: not a url"},
        {"relative against an https API", "x", "https://api.example/api/v1/", "https://api.example/api/v1/x"},
        {"relative against plain http elsewhere", "x", "http://api.example/v1",
         "!only HTTPS URLs are allowed for worker transfers: http://api.example/v1/x"},
    };
    for (const auto& c : cases) {
        auto got = resolve_transfer_url(c.raw, c.api);
        // A leading "!" marks an error, so URLs and messages share one column.
        const std::string text = got ? *got : "!" + got.error().message;
        EXPECT_EQ(text, c.expected) << c.why;
    }
}

TEST(TransferBudget, Limits) {
    // Here 100 bytes are already used against a job total of 1000. For example, 900 + 100 = 1000
    // is allowed, while 901 + 100 = 1001 is over.
    TransferBudget budget{100, 1000};
    struct Case {
        const char* why;
        std::uint64_t bytes;
        std::uint64_t limit;
        std::string expected;
    };
    // The last case passes the file check (UINT64_MAX is not above UINT64_MAX), but adding the 100
    // used bytes overflows 64 bits.
    const std::vector<Case> cases = {
        {"limit - 1", 899, 900, "ok"},
        {"equal to the file limit and the total", 900, 900, "ok"},
        {"file limit + 1", 901, 900, "transfer exceeds file size limit (901 > 900 bytes)"},
        {"total + 1", 901, 5000, "transfer exceeds total job size limit (1001 > 1000 bytes)"},
        {"file limit is tested first", 6000, 5000, "transfer exceeds file size limit (6000 > 5000 bytes)"},
        {"64-bit overflow", UINT64_MAX, UINT64_MAX, "transfer budget overflow"},
    };
    for (const auto& c : cases) {
        auto got = check_transfer_budget(c.bytes, c.limit, budget);
        EXPECT_EQ(got ? std::string("ok") : got.error().message, c.expected) << c.why;
    }
    EXPECT_EQ(budget.used_bytes, 100u);  // never changed by the check
}

TEST(TransferNames, DirectoryAndExtension) {
    // Each of the four path characters becomes one underscore.
    EXPECT_EQ(job_dir_name("a/../b"), "a____b");
    // Three two-byte letters give three underscores, so characters are replaced, not bytes.
    EXPECT_EQ(job_dir_name("\xD0\xB0\xD0\xB1\xD0\xB2"), "___");  // three Cyrillic letters
    EXPECT_EQ(job_dir_name(std::string(200, 'x')).size(), 96u);
    // An empty id gives a 36-character name, and a new one on each call, as the next line checks.
    EXPECT_EQ(job_dir_name("").size(), 36u);
    EXPECT_NE(job_dir_name(""), job_dir_name(""));

    struct Case {
        std::optional<std::string> given;
        std::string expected;
    };
    // The result is lower-cased and trimmed, and only the last extension is kept, even from a name
    // or a path. The fallback is used when there is no dot, when a non-alphanumeric character
    // appears, when the extension is too long, when it is just ".." or when nothing is given.
    const std::vector<Case> cases = {
        {".OSR", ".osr"},  {" .OSR ", ".osr"}, {"replay.OSZ", ".osz"}, {".tar.gz", ".gz"},
        {"osr", ".def"},   {".a-b", ".def"},  {"." + std::string(13, 'a'), ".def"},
        {"..", ".def"},    {std::nullopt, ".def"}, {"../../etc/x.sh", ".sh"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_input_extension(c.given, ".def"), c.expected) << c.given.value_or("<none>");
}

TEST(TransferNames, DeviceNamesStillMakeFolders) {
    struct Case {
        std::string_view id, want;
    };
    const Case cases[] = {
        // each of these would name a device in every Windows folder
        {"CON", "CON_"}, {"nul", "nul_"}, {"COM1", "COM1_"}, {"LPT9", "LPT9_"}, {"AUX", "AUX_"}, {"Prn", "Prn_"},
        // the dot is replaced, so an extension no longer makes a device name
        {"CON.txt", "CON_txt"}, {"aux.tar.gz", "aux_tar_gz"},
        // not device names
        {"COM10", "COM10"}, {"CONSOLE", "CONSOLE"}, {"LPT", "LPT"}, {"x-nul", "x-nul"},
    };
    test::TempDir dir;
    for (const Case& c : cases) {
        const std::string name = job_dir_name(c.id);
        EXPECT_EQ(name, c.want) << c.id;
        // the job's folder and a file in it are real on disk, not a device
        const std::filesystem::path folder = dir.path() / name;
        // Creating the folder and writing and reading a file in it shows that each name makes an
        // ordinary folder.
        ASSERT_TRUE(files::create_dirs(folder)) << c.id;
        ASSERT_TRUE(files::write_atomic(folder / "replay.osr", "x")) << c.id;
        EXPECT_EQ(files::read_text(folder / "replay.osr").value_or(""), "x") << c.id;
    }
}

TEST(TransferNames, SameOrigin) {
    // An explicit 443 equals the https default, and host names compare without case.
    EXPECT_TRUE(same_origin("https://a.example:443/x", "https://A.example/y"));
    EXPECT_FALSE(same_origin("http://a.example/", "https://a.example/"));
    EXPECT_FALSE(same_origin("http://a.example:3000/", "http://a.example/"));
    // Unparsable addresses are never the same origin, even when they are identical.
    EXPECT_FALSE(same_origin("not a url", "not a url"));
}

// The job's other fields keep their defaults. The exact argument lists below show that these
// defaults add no optional flags.
JobAssignment replay_job() {
    JobAssignment job;
    job.id = "j";
    job.render_mode = WorkerRenderMode::replay;
    job.difficulty_index = 2;
    job.resolution = {1920, 1080, 60};
    return job;
}

TEST(RendererArgs, ReplayWithMapset) {
    JobInputPaths paths;
    paths.replay = "/j/replay.osr";
    paths.mapset = "/j/mapset.osz";
    const std::vector<std::string> expected = {"--replay", "/j/replay.osr", "--mapset", "/j/mapset.osz",
                                               "--diff-index", "2", "--width", "1920", "--height", "1080",
                                               "--fps", "60", "--out", "/j/output.mp4", "--songs-dir", "/j",
                                               "--report-out", "/j/render-report.json"};
    // The order is inputs, difficulty index, size and frame rate, output, songs folder, then the
    // report path last.
    EXPECT_EQ(build_renderer_args(replay_job(), paths, "/j/output.mp4", "/j", "/j/render-report.json"), expected);
}

TEST(RendererArgs, AutoplayWithSkin) {
    JobAssignment job = replay_job();
    job.render_mode = WorkerRenderMode::autoplay;
    job.difficulty_index = 0;
    job.resolution = {1280, 720, 30};
    JobInputPaths paths;
    paths.mapset = "/j/mapset.osz";
    paths.autoplay_mods = "/j/autoplay-mods.json";
    paths.skin = "/j/skin.osk";
    const std::vector<std::string> expected = {
        "--mapset", "/j/mapset.osz", "--diff-index", "0", "--autoplay-mods-config", "/j/autoplay-mods.json",
        "--width", "1280", "--height", "720", "--fps", "30", "--out", "/j/output.mp4", "--songs-dir", "/j",
        "--skin", "/j/skin.osk"};
    // Autoplay has no --replay. The mods config follows the difficulty index, and the skin comes
    // after the songs folder. With no report path, --report-out is left out entirely.
    EXPECT_EQ(build_renderer_args(job, paths, "/j/output.mp4", "/j", std::nullopt), expected);
}

// The value that follows `flag`, or "<absent>".
std::string flag_value(const std::vector<std::string>& args, const std::string& flag) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        // A flag that comes last, or is followed by another "--" argument, is a bare switch.
        if (args[i] == flag) return i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0 ? args[i + 1] : "<switch>";
    }
    return "<absent>";
}

TEST(RendererArgs, OptionTable) {
    struct Case {
        const char* why;
        std::function<void(JobAssignment&)> change;
        std::string flag;
        std::string expected;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Non-finite values drop their flag, and the others are clamped to their ranges. Motion blur
    // is left out at exactly 0, but 0.4 still passes and rounds to 0, so the omission is decided
    // before rounding.
    const std::vector<Case> cases = {
        {"opacity above 100 is limited", [](auto& j) { j.bg_opacity = 150; }, "--bg-opacity", "100"},
        {"negative opacity becomes 0", [](auto& j) { j.bg_opacity = -5; }, "--bg-opacity", "0"},
        {"fractions stay", [](auto& j) { j.bg_opacity = 42.5; }, "--bg-opacity", "42.5"},
        {"no exponent form", [](auto& j) { j.bg_opacity = 0.0000001; }, "--bg-opacity", "0.0000001"},
        {"infinite gives no flag", [&](auto& j) { j.bg_opacity = inf; }, "--bg-opacity", "<absent>"},
        {"scroll speed floor 1", [](auto& j) { j.scroll_speed = 0; }, "--ss", "1"},
        {"scroll speed ceiling 60", [](auto& j) { j.scroll_speed = 75; }, "--ss", "60"},
        {"zero blur gives no flag", [](auto& j) { j.motion_blur_percent = 0; }, "--motion-blur", "<absent>"},
        {"small blur rounds to 0", [](auto& j) { j.motion_blur_percent = 0.4; }, "--motion-blur", "0"},
        {"halves round away from zero", [](auto& j) { j.motion_blur_percent = 49.5; }, "--motion-blur", "50"},
        {"blur limited to 100", [](auto& j) { j.background_blur_percent = 250; }, "--bg-blur", "100"},
        {"true switch gives nothing", [](auto& j) { j.background_video_enabled = true; }, "--no-bg-video", "<absent>"},
        {"false switch gives the flag", [](auto& j) { j.storyboard_enabled = false; }, "--no-storyboard", "<switch>"},
        {"volume 0 is passed", [](auto& j) { j.music_volume = 0; }, "--music-volume", "0"},
        {"NaN volume gives no flag", [](auto& j) { j.hitsound_volume = std::nan(""); }, "--hitsound-volume", "<absent>"},
    };
    JobInputPaths paths;
    paths.replay = "/r";
    for (const auto& c : cases) {
        JobAssignment job = replay_job();
        // Each case changes a fresh replay job, so changes never carry over.
        c.change(job);
        EXPECT_EQ(flag_value(build_renderer_args(job, paths, "/o", "/d", std::nullopt), c.flag), c.expected) << c.why;
    }
}

TEST(RendererArgs, BeatmapAndSwitchOrder) {
    JobAssignment job = replay_job();
    job.background_video_enabled = job.storyboard_enabled = job.skin_animations_enabled = job.combo_images_enabled =
        false;
    JobInputPaths paths;
    paths.replay = "/r";
    paths.beatmap = "/b.osu";
    auto args = build_renderer_args(job, paths, "/o", "/d", "/rep");
    // The last eight arguments are the four disabled-feature switches in a fixed order, then
    // --osu, then --report-out.
    const std::vector<std::string> tail(args.end() - 8, args.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"--no-bg-video", "--no-storyboard", "--no-skin-animations",
                                              "--no-combo-burst", "--osu", "/b.osu", "--report-out", "/rep"}));
    // When only a beatmap is given, no --mapset appears.
    EXPECT_EQ(flag_value(args, "--mapset"), "<absent>");
}

TEST(RendererOutput, ProgressTable) {
    struct Case {
        std::string line;
        std::optional<double> expected;
    };
    // The number just before the first '%' is taken, with spaces allowed between. A leading or
    // trailing dot still reads ("ratio .5%" gives 0.5), but two dots make no number.
    const std::vector<Case> cases = {
        {"Rendering 45.5%", 45.5}, {"100%", 100},       {"progress 7 % done", 7}, {"50%/100%", 50},
        {"no percent", std::nullopt}, {"%", std::nullopt}, {"at 1.2.3%", std::nullopt}, {"ratio .5%", 0.5},
        {"frame 300 of 1200 (25 %)", 25}, {"5.%", 5},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_progress_percent(c.line), c.expected) << c.line;
}

TEST(RendererOutput, GpuTable) {
    struct Case {
        std::string line;
        std::optional<std::string> expected;
    };
    // Only an all-upper or all-lower "GPU:" prefix counts. The name is trimmed, and an empty name
    // or an FPS readout gives nothing.
    const std::vector<Case> cases = {
        {"  GPU: Example Adapter 3060  ", "Example Adapter 3060"},
        {"gpu:Example", "Example"},
        {"Gpu: Example", std::nullopt},
        {"GPU:", std::nullopt},
        {"GPU:   ", std::nullopt},
        {"GPU: 143 FPS", std::nullopt},
        {"GPU: avg fps 60", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_gpu_line(c.line), c.expected) << c.line;
}

TEST(RendererOutput, BoundedTail) {
    std::string text;
    append_bounded_tail(text, "abc", 8192);
    append_bounded_tail(text, "def", 8192);
    EXPECT_EQ(text, "abc\ndef");
    text.clear();
    // With a 5-byte bound, "abc\ndef" (7 bytes) keeps only its last five bytes, "c\ndef".
    append_bounded_tail(text, "abc", 5);
    append_bounded_tail(text, "def", 5);
    EXPECT_EQ(text, "c\ndef");
    text = "a\xC3\xA9";  // 'a' and a two-byte character
    // "a", the two-byte character, "\n" and "b" make 5 bytes. The last 3 would begin
    // mid-character, so the cut moves past it and leaves 2 bytes.
    append_bounded_tail(text, "b", 3);
    EXPECT_EQ(text, "\nb");  // the two-byte character goes whole
}

}  // namespace
}  // namespace ravo::render
