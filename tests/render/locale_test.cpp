// Numbers read and written by the back end under a comma-decimal locale, as
// on a German or French desktop (GTK applies the user's locale to the whole
// process). This test program runs under de_DE.UTF-8 throughout.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <string>

#include "benchmark/benchmark_run.h"
#include "render/job_record.h"
#include "render/job_task.h"
#include "render/renderer_args.h"
#include "support/json.h"

namespace ravo::render {
namespace {

// Fixture that switches the whole process to a comma-decimal locale once per suite and restores
// "C" afterwards, so later suites in the same binary are unaffected. Each test's SetUp then fails
// if the switch did not happen, so a passing test really ran with a comma decimal point.
class CommaDecimalLocale : public ::testing::Test {
protected:
#ifdef _WIN32
    static constexpr const char* comma_locale = "German_Germany.1252";
#else
    static constexpr const char* comma_locale = "de_DE.UTF-8";
#endif
    // setlocale returns null when the locale is not installed; the result is kept in switched_ so
    // that every test can report it from SetUp.
    static void SetUpTestSuite() { switched_ = std::setlocale(LC_ALL, comma_locale) != nullptr; }
    static void TearDownTestSuite() { std::setlocale(LC_ALL, "C"); }
    void SetUp() override {
        ASSERT_TRUE(switched_) << "the locale de_DE.UTF-8 is missing (scripts/install-deps generates it)";
        // Catches a locale that exists but still uses a period as its decimal point.
        ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    }
    static inline bool switched_ = false;
};

// Progress text is read with a period as the decimal point whatever the locale. ".5" gives 0.5 and
// "5." gives 5.0. A locale-aware reader would turn "45,5%" into 45.5, but only the digits after
// the comma count here, giving 5.0.
TEST_F(CommaDecimalLocale, RendererOutput) {
    EXPECT_EQ(parse_progress_percent("Rendering 45.5%"), 45.5);
    EXPECT_EQ(parse_progress_percent("ratio .5%"), 0.5);
    EXPECT_EQ(parse_progress_percent("frame 120/2400 5.%"), 5.0);
    EXPECT_EQ(parse_progress_percent("Rendering 45,5%"), 5.0) << "a comma is no decimal point here";
}

// Numbers go from JSON text through read_job_assignment into build_renderer_args, and the flag
// values must still come out with a period. "2.25e1" also checks exponent reading, which yields
// 22.5.
TEST_F(CommaDecimalLocale, JobRecordToCommandLine) {
    // The payload as the worker session reads it: text through the JSON kit.
    auto payload = json::parse_any(R"({"id": "j", "userId": "u", "renderMode": "REPLAY", "replayUrl": "r",
        "beatmapUrl": "b", "outputUploadUrl": "o", "outputStorageKey": "k", "maxOutputSizeBytes": 1,
        "resolution": [1920, 1080, 60], "bgOpacity": 42.5, "scrollSpeed": 2.25e1, "musicVolume": 0.1})");
    ASSERT_TRUE(payload) << payload.error().message;
    auto job = read_job_assignment(*payload);
    ASSERT_TRUE(job) << job.error().message;
    EXPECT_EQ(job->bg_opacity, 42.5);
    JobInputPaths paths;
    paths.replay = "r.osr";
    const auto args = build_renderer_args(*job, paths, "out.mp4", "dir", std::nullopt);
    // Returns the argument that follows the first occurrence of the flag. The bound i + 1 < size
    // keeps a trailing flag from reading past the end, and a missing flag gives an empty string.
    auto value = [&](std::string_view flag) {
        for (std::size_t i = 0; i + 1 < args.size(); ++i) {
            if (args[i] == flag) return args[i + 1];
        }
        return std::string();
    };
    EXPECT_EQ(value("--bg-opacity"), "42.5");
    EXPECT_EQ(value("--ss"), "22.5");
    EXPECT_EQ(value("--music-volume"), "0.1");
}

// 1e-400 underflows and is accepted as 0, while 1e400 overflows and is rejected. The 21-digit
// integer becomes the nearest double, and format_float switches to exponent form for 1e20.
TEST_F(CommaDecimalLocale, JsonNumbers) {
    struct Case {
        std::string text;
        double value;
    };
    const Case cases[] = {
        {"42.5", 42.5}, {"-0.125", -0.125}, {"1e-400", 0.0}, {"2.5E+3", 2500.0}, {"123456789012345678901", 1.2345678901234568e20},
    };
    for (const auto& c : cases) {
        auto parsed = json::parse_any(c.text);
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(parsed->get<double>(), c.value) << c.text;
    }
    auto too_large = json::parse_any("1e400");
    ASSERT_FALSE(too_large);
    EXPECT_NE(too_large.error().message.find("number out of range"), std::string::npos);
    EXPECT_EQ(json::format_float(42.5), "42.5");
    EXPECT_EQ(json::format_float(1e20), "1e+20");
    EXPECT_EQ(json::dump_pretty(json::to_value(json::Value{{"a", 2.5}})), "{\n  \"a\": 2.5\n}");
    // The typed parse path has to read decimals the same way as parse_any.
    auto config = json::parse<benchmark::BenchmarkConfigPayload>(
        R"({"minDownloadMbps": 40.5, "minUploadMbps": 5.25, "maxRenderMs": 1, "uploadBytes": 0,
            "downloadSources": [], "uploadUrl": ""})");
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(config->min_download_mbps, 40.5);
    EXPECT_EQ(config->min_upload_mbps, 5.25);
}

// Megabytes here are 1048576 bytes, printed with one decimal. 15 * 1048576 bytes gives "15.0", and
// 262144 bytes (0.25 MB) is shown as "0.2".
TEST_F(CommaDecimalLocale, HistoryDetail) {
    EXPECT_EQ(job_detail_text(48213, 15 * 1048576), "48213ms | 15.0 MB");
    EXPECT_EQ(job_detail_text(1, 262144), "1ms | 0.2 MB");
}

}  // namespace
}  // namespace ravo::render
