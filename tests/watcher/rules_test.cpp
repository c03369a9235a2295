// The auto renderer's pure rules: filters, replay listing and keys, the
// submission's fallback test and how the service's answers are read.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "state/history.h"
#include "support/file_access.h"
#include "test_support/links.h"
#include "test_support/profile.h"
#include "watcher/processing.h"
#include "watcher/replay_files.h"
#include "watcher/submission.h"
#include "watcher_fixtures.h"

namespace ravo::watcher {
namespace {

using state::CountOp;
using state::CountRule;

osu_stable::ResolvedBeatmap beatmap_with(std::uint8_t keys, std::uint32_t long_notes, std::uint32_t notes) {
    osu_stable::ResolvedBeatmap b;
    b.key_count = keys;
    b.long_note_count = long_notes;
    b.normal_note_count = notes;
    return b;
}

TEST(AutoRendererFilters, Table) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> keys;
        CountRule long_notes;
        CountRule normal_notes;
        osu_stable::ResolvedBeatmap beatmap;
        bool want;
    };
    const Case cases[] = {
        // All rules off lets anything through, also a beatmap without keys.
        {"nothing enabled", {}, {}, {}, beatmap_with(0, 0, 0), true},
        // The key list is a set of allowed values, not a range.
        {"key count listed", {4, 7}, {}, {}, beatmap_with(7, 3, 100), true},
        {"key count not listed", {4, 7}, {}, {}, beatmap_with(5, 12, 843), false},
        // A disabled rule is ignored whatever its op and value.
        {"disabled rule with impossible value", {}, {false, CountOp::eq, 99}, {false, CountOp::gte, 1000000},
         beatmap_with(4, 1, 1), true},
        // eq 0 means "no long notes at all".
        {"eq 0 without long notes", {}, {true, CountOp::eq, 0}, {}, beatmap_with(4, 0, 10), true},
        {"eq 0 with one long note", {}, {true, CountOp::eq, 0}, {}, beatmap_with(4, 1, 10), false},
        // gte 0 passes everything; gte is inclusive at the value.
        {"gte 0", {}, {true, CountOp::gte, 0}, {}, beatmap_with(4, 5, 10), true},
        {"gte at the value", {}, {true, CountOp::gte, 5}, {}, beatmap_with(4, 5, 10), true},
        {"gte one below", {}, {true, CountOp::gte, 5}, {}, beatmap_with(4, 4, 10), false},
        // The normal-note rule reads the normal-note count, not the long-note one.
        {"normal-note rule on its own count", {}, {}, {true, CountOp::gte, 100}, beatmap_with(4, 500, 99), false},
        {"normal-note rule passes", {}, {}, {true, CountOp::eq, 99}, beatmap_with(4, 500, 99), true},
        // Every enabled rule must hold.
        {"all three hold", {7}, {true, CountOp::gte, 1}, {true, CountOp::gte, 1}, beatmap_with(7, 1, 1), true},
        {"one of three fails", {7}, {true, CountOp::gte, 1}, {true, CountOp::gte, 2}, beatmap_with(7, 1, 1), false},
    };
    for (const Case& c : cases) {
        state::AutoRendererConfig config;
        config.key_counts = c.keys;
        config.long_note_rule = c.long_notes;
        config.normal_note_rule = c.normal_notes;
        EXPECT_EQ(matches_auto_renderer_filters(config, c.beatmap), c.want) << c.name;
    }
}

TEST(ReplayText, SummaryLineAndFileName) {
    // The key count is a byte: it must be written as a number, not a character.
    EXPECT_EQ(replay_summary_line(beatmap_with(5, 12, 843), "xyz"), "5K | 12 LN | 843 notes | Player xyz");
    EXPECT_EQ(replay_file_name("/r/a b.osr"), "a b.osr");
    EXPECT_EQ(replay_file_name(test::not_unicode_path("/r/", ".osr")), "Replay");
}

TEST(ReplayFiles, ListingAndKeys) {
    test::TempDir dir;
    const auto& d = dir.path();
    for (const char* name : {"b.osr", "a.osr", "ABC.OSR", "c.OsR", "abc.osr.tmp", "notes.txt", ".osr"})
        testing::write_file_text(d / name, "x");
    std::filesystem::create_directories(d / "x.osr");
    std::filesystem::create_directories(d / "sub");
    testing::write_file_text(d / "sub" / "deep.osr", "x");
    // POSIX only: under Wine the listing of a folder holding a Unix link
    // made by the native ln has not been made to work yet.
#ifdef _WIN32
    constexpr bool with_links = false;
#else
    constexpr bool with_links = true;
#endif
    if (with_links) {
        ASSERT_TRUE(test::make_symlink(d / "a.osr", d / "link.osr"));
        ASSERT_TRUE(test::make_symlink(d / "missing", d / "dangling.osr"));
    }

    auto listed = list_replay_files(d);
    ASSERT_TRUE(listed) << listed.error().display();
    // Sorted by byte value (capitals first); folders, other extensions,
    // subfolders and dangling links left out; links to files followed.
    std::vector<std::filesystem::path> want = {d / "ABC.OSR", d / "a.osr", d / "b.osr", d / "c.OsR"};
    if (with_links) want.push_back(d / "link.osr");
    EXPECT_EQ(*listed, want);

    EXPECT_EQ(lowercase_path_key("/Users/ME/Data/r/ABC.OSR"), "/users/me/data/r/abc.osr");
    // Only ASCII letters fold; other text stays as it is.
    EXPECT_EQ(lowercase_path_key(files::path_from_utf8("/r/\xC3\x89T\xC3\x89.osr")), "/r/\xC3\x89t\xC3\x89.osr");

    auto missing = list_replay_files(d / "gone");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "I/O error: " + io_error_text(ENOENT));
}

TEST(Submission, FallbackTest) {
    struct Case {
        const char* name;
        AppError error;
        bool want;
    };
    const Case cases[] = {
        // The service's refusal texts, in any ASCII case.
        {"refusal 1", {ErrorKind::process, "auto-render submit failed (x): No se pudo resolver ese score"}, true},
        {"refusal 1 in capitals", {ErrorKind::process, "NO SE PUDO RESOLVER ESE SCORE"}, true},
        {"refusal 2", {ErrorKind::process, "el score no tiene replay descargable"}, true},
        {"refusal 3", {ErrorKind::process, "no se pudo descargar el replay oficial"}, true},
        // Statuses of the score endpoint that mean "cannot use it".
        {"404 with message", {ErrorKind::process, "auto-render submit failed (/api/v1/client/score 404 Not Found): x"}, true},
        {"409", {ErrorKind::process, "auto-render submit failed (/api/v1/client/score 409 Conflict): x"}, true},
        {"503", {ErrorKind::process, "auto-render submit failed (/api/v1/client/score 503 Service Unavailable)"}, true},
        {"missing endpoint",
         {ErrorKind::process,
          "auto-render submit endpoint is unavailable on the current backend (/api/v1/client/score returned 404)"},
         true},
        // Other statuses and messages are real failures.
        {"400 other message", {ErrorKind::process, "auto-render submit failed (/api/v1/client/score 400 Bad Request): bad"}, false},
        {"500", {ErrorKind::process, "auto-render submit failed (/api/v1/client/score 500 Internal Server Error)"}, false},
        // Only process errors fall back: an unreachable service does not.
        {"http error with the text", {ErrorKind::http, "/api/v1/client/score 503"}, false},
        {"io error", {ErrorKind::io, "no se pudo resolver ese score"}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(should_fallback_to_local_upload(c.error), c.want) << c.name;
}

TEST(Submission, AnswerTexts) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string want;  // the error message, or the event detail for 2xx
    };
    const std::string label(score_endpoint_label);
    const Case cases[] = {
        // Job id from the envelope; a top-level key wins over it.
        {"data.jobId", 201, R"({"data":{"jobId":"abc"}})", "S | Render job abc."},
        {"top-level jobId", 200, R"({"jobId":"top","data":{"jobId":"inner"}})", "S | Render job top."},
        // A top-level jobId that is not a string hides the inner one.
        {"top-level null", 200, R"({"jobId":null,"data":{"jobId":"abc"}})", "S | Upload accepted."},
        {"numeric jobId", 200, R"({"jobId":7})", "S | Upload accepted."},
        {"empty jobId", 200, R"({"data":{"jobId":""}})", "S | Upload accepted."},
        {"empty body", 204, "", "S | Upload accepted."},
        {"not JSON", 200, "ok", "S | Upload accepted."},
        // Error texts: nested message first, then the top-level one.
        {"nested message", 400, R"({"error":{"message":"nested"},"message":"top"})",
         "auto-render submit failed (" + label + " 400 Bad Request): nested"},
        {"top-level message", 409, R"({"message":"x"})", "auto-render submit failed (" + label + " 409 Conflict): x"},
        // A message that is not a string does not count; the body is shown.
        {"numeric message", 422, R"({"message":5})",
         "auto-render submit failed (" + label + " 422 Unprocessable Entity): {\"message\":5}"},
        {"404 without message", 404, "", "auto-render submit endpoint is unavailable on the current backend (" + label +
                                             " returned 404)"},
        {"404 with message", 404, R"({"message":"gone"})", "auto-render submit failed (" + label + " 404 Not Found): gone"},
        // The plain body is trimmed of white space; white space alone shows nothing.
        {"plain body", 502, "  upstream down \n", "auto-render submit failed (" + label + " 502 Bad Gateway): upstream down"},
        {"spaces only", 500, "   ", "auto-render submit failed (" + label + " 500 Internal Server Error)"},
        {"unknown code", 599, "", "auto-render submit failed (" + label + " 599 <unknown status code>)"},
    };
    for (const Case& c : cases) {
        test::Profile profile;
        http::Response response;
        response.status = c.status;
        response.body = c.body;
        auto result = handle_submit_response(response, score_endpoint_label, "T", "S", profile.app);
        if (c.status >= 200 && c.status < 300) {
            ASSERT_TRUE(result) << c.name;
            auto event = testing::last_event(profile.app);
            ASSERT_TRUE(event) << c.name;
            EXPECT_EQ(event->replay_name, "T") << c.name;
            EXPECT_EQ(event->title, "T") << c.name;
            EXPECT_EQ(event->detail, c.want) << c.name;
            EXPECT_EQ(event->status, "started") << c.name;
            auto history = state::read_history(profile.paths);
            ASSERT_TRUE(history && history->size() == 1) << c.name;
            EXPECT_EQ((*history)[0].kind, "render") << c.name;
            EXPECT_EQ(profile.sink->logs(), std::vector<std::string>{"Auto render started for T"}) << c.name;
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error().kind, ErrorKind::process) << c.name;
            EXPECT_EQ(result.error().message, c.want) << c.name;
            EXPECT_FALSE(testing::last_event(profile.app)) << c.name;
        }
    }
}

}  // namespace
}  // namespace ravo::watcher
