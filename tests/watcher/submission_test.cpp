// Matching replays submitted against the fake service: the online request,
// the fallback to the local upload with its mapset archive, and failures.
#include <gtest/gtest.h>

#include <thread>

#include "fake_service.h"
#include "osu_stable/osu_file.h"
#include "state/history.h"
#include "state/secrets.h"
#include "support/files.h"
#include "test_app.h"
#include "watcher/processing.h"
#include "watcher/replay_files.h"
#include "watcher/submission.h"
#include "uploads.h"
#include "watcher_fixtures.h"

namespace ravo::watcher {
namespace {

using namespace std::chrono_literals;
using test::FakeService;
using testing::OsuInstall;
using testing::seven_key_beatmap;

// Passed to every processing call here; add_replay renames each replay into place whole, so a
// short wait on the file is enough and keeps the tests fast.
constexpr StabilityWait quick_wait{20ms, 12};
// The Songs folder that holds the 7-key fixture, whose set id 113273 is the beatmapSetId both the
// score request and the upload expect; the archive test reads the .osu back from here.
constexpr std::string_view mapset_folder = "113273 HTT - Gohan wa Okazu";

// Each test starts with a temporary osu!stable install holding the 7-key beatmap, a config aimed
// at the fake service with the p1080 preset, and a stored API token.
class Submission : public ::testing::Test {
protected:
    Submission() {
        // Comparing the copy's MD5 with the fixture's own value shows the beatmap arrived byte for
        // byte before any replay refers to it by that hash.
        EXPECT_EQ(osu.add_beatmap(seven_key_beatmap.file, mapset_folder), md5);
        // The path override makes detection find the temporary install, and the resolution chosen
        // here comes back as "p1080" in the JSON body and in the upload form.
        app.configure([&](state::AppConfig& c) {
            c.auto_renderer.osu_stable_path_override = osu.root.string();
            c.api_url = service.api_url();
            c.resolution = state::ResolutionPreset::p1080;
        });
        app.set_secret(state::SecretKind::api_token, token);
        // EXPECT rather than ASSERT because fatal assertions cannot be used in a constructor; on
        // failure the test goes on with default paths and fails later.
        auto detected = osu_stable::detect_osu_stable_paths(osu.root.string());
        EXPECT_TRUE(detected) << detected.error().display();
        if (detected) paths = *detected;
    }

    // Without an id the fixture's own online score id stays in the replay, which the online test
    // then expects as onlineScoreId.
    std::filesystem::path replay(std::optional<std::int64_t> online_id = std::nullopt,
                                 std::string_view name = "mania.osr") {
        return osu.add_replay(name, testing::mania_replay(md5, online_id));
    }

    // The cache and the processed set outlive each call, so a second call on the same path is
    // skipped; several tests rely on that.
    void process(const std::filesystem::path& path) {
        app.run(process_replay_file(app.app(), paths, cache, processed, path, quick_wait));
    }

    // Returns a default event when none was recorded, so the caller's comparisons fail instead of
    // dereferencing an empty optional.
    state::AutoRendererEvent event() const {
        auto e = testing::last_event(app.app());
        EXPECT_TRUE(e);
        return e ? *e : state::AutoRendererEvent{};
    }

    // A folder that does not exist counts as no archives left.
    bool archives_left() const {
        auto dir = app.paths().data_dir / "auto-render-local-mapsets";
        std::error_code ec;
        return std::filesystem::exists(dir, ec) && !std::filesystem::is_empty(dir, ec);
    }

    // Declared first so the fake service is built before the app and destroyed after it.
    FakeService service;
    test::TestApp app;
    // Built from app.root(), which works only because app is declared, and so initialized, before
    // osu.
    OsuInstall osu{app.root() / "osu"};
    const std::string md5{seven_key_beatmap.md5};
    const std::string summary{seven_key_beatmap.summary};
    const std::string title{seven_key_beatmap.title};
    // Every request these tests inspect must carry this value as its Bearer token.
    const std::string token = test::jwt_expiring_in(3600);
    osu_stable::OsuStablePaths paths;
    osu_stable::BeatmapCache cache;
    ProcessedSet processed;
};

// The replay keeps its online id, so the score route is tried and, answering 201, settles the
// submission without the fallback upload.
TEST_F(Submission, OnlineScoreStartsARender) {
    // The jobId under data is what turns into the "Render job abc." suffix of the detail.
    service.route("POST", "/client/score", FakeService::answer(201, {{"data", {{"jobId", "abc"}}}}));
    auto path = replay();
    process(path);

    auto e = event();
    EXPECT_EQ(e.replay_name, title);
    EXPECT_EQ(e.title, title);
    EXPECT_EQ(e.detail, summary + " | Render job abc.");
    EXPECT_EQ(e.status, "started");
    auto history = state::read_history(app.paths());
    ASSERT_TRUE(history && history->size() == 1);
    EXPECT_EQ((*history)[0].kind, "render");
    // A single log line also proves no fallback message was written.
    EXPECT_EQ(app.sink().logs(), std::vector<std::string>{"Auto render started for " + title});
    EXPECT_TRUE(processed.contains(lowercase_path_key(path)));

    auto requests = service.requests_to("POST", "/client/score");
    ASSERT_EQ(requests.size(), 1u);
    // Header names arrive lower-cased as the fake service records them.
    EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer " + token);
    EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
    const std::string body = requests[0]["body"];
    auto sent = nlohmann::json::parse(body);
    // The values as the fixtures hold them; a swapped pair of counts or a
    // wrong accuracy formula cannot pass.
    ASSERT_TRUE(sent["accuracy"].is_number()) << body;
    // Accuracy is a double, so it is compared within a tolerance and then erased so the rest can
    // be compared exactly.
    EXPECT_NEAR(sent["accuracy"].get<double>(), testing::mania_replay_accuracy, 1e-9);
    sent.erase("accuracy");
    // The note counts add up as 92 long notes plus 1127 normal notes equals 1219 objects, and the
    // 7-key beatmap's MD5 replaces the replay's own.
    const nlohmann::json want = {
        {"beatmapId", 294291},
        {"beatmapMd5", "4f2b01041f366a210f80ea2d91e64180"},
        {"beatmapSetId", 113273},
        {"combo", 3508},
        {"keyCount", 7},
        {"longNoteCount", 92},
        {"mods", "NM"},
        {"normalNoteCount", 1127},
        {"onlineScoreId", 1232267671},
        {"replayOriginalName", "mania.osr"},
        {"resolution", "p1080"},
        {"score", 987307},
    };
    // An exact comparison, so any extra or missing key fails as well.
    EXPECT_EQ(sent, want);
    // Keys go out sorted, compactly.
    EXPECT_EQ(body.find("{\"accuracy\":"), 0u) << body;
    // None of the expected values holds a space, so any space found can only come from formatting.
    EXPECT_EQ(body.find(' '), std::string::npos) << body;
    EXPECT_TRUE(service.requests_to("POST", "/client/local-replay").empty());
}

TEST_F(Submission, RefusedScoreFallsBackToTheLocalUpload) {
    // The 409 reason phrase and the message "x" both show up in the logged error that precedes the
    // fallback.
    service.route("POST", "/client/score", FakeService::answer(409, {{"message", "x"}}));
    service.route("POST", "/client/local-replay", FakeService::answer(201, {{"jobId", "local-1"}}));
    process(replay(1232267671));

    EXPECT_EQ(event().detail, summary + " | Render job local-1.");
    EXPECT_EQ(event().status, "started");
    EXPECT_EQ(app.sink().logs(),
              testing::fallback_logs(title, "process error: auto-render submit failed (/api/v1/client/score 409 "
                                            "Conflict): x"));

    auto uploads = service.requests_to("POST", "/client/local-replay");
    ASSERT_EQ(uploads.size(), 1u);
    // The upload carries the same replay bytes, online id included, that the refused score request
    // was built from.
    testing::expect_seven_key_upload(uploads[0], token, "mania.osr", testing::mania_replay(md5, 1232267671), "p1080");
    // The temporary mapset archive is gone once the upload has answered.
    EXPECT_FALSE(archives_left());
}

// The refusal text sits under error.message and is written in upper case, yet it still leads to
// the upload, unlike the 400 "bad" case below.
TEST_F(Submission, FallbackOnTheServiceRefusalTextInAnyCase) {
    service.route("POST", "/client/score",
                  FakeService::answer(400, {{"error", {{"message", "NO SE PUDO RESOLVER ESE SCORE"}}}}));
    // A success answer without a jobId yields "Upload accepted." instead of a job number.
    service.route("POST", "/client/local-replay", FakeService::answer(200, nullptr));
    process(replay(5));
    EXPECT_EQ(event().detail, summary + " | Upload accepted.");
    EXPECT_EQ(service.requests_to("POST", "/client/local-replay").size(), 1u);
}

TEST_F(Submission, NoUsableScoreGoesStraightToTheUpload) {
    service.route("POST", "/client/local-replay", FakeService::answer(201, nullptr));
    // Ids 0 and -1 both count as having no online score; each gets its own file name so the
    // processed set does not skip the second.
    for (std::int64_t id : {0, -1}) {
        // Cleared per id so each round's checks see only its own logs and requests.
        app.sink().clear();
        service.clear_requests();
        process(replay(id, "id" + std::to_string(id) + ".osr"));
        EXPECT_EQ(event().status, "started") << id;
        EXPECT_TRUE(service.requests_to("POST", "/client/score").empty()) << id;
        EXPECT_EQ(service.requests_to("POST", "/client/local-replay").size(), 1u) << id;
        const std::vector<std::string> want_logs = {
            "Auto render using local replay and mapset from Songs for " + title + " (no usable online score replay)",
            "Auto render started for " + title,
        };
        EXPECT_EQ(app.sink().logs(), want_logs) << id;
    }
}

TEST_F(Submission, FailuresBecomeFailedEvents) {
    // A null local answer leaves the upload route unscripted.
    struct Case {
        const char* name;
        nlohmann::json score;  // the score route's answer, null: unscripted
        nlohmann::json local;
        std::string want_detail;
        std::size_t want_uploads;
    };
    // The third case shows a 503 from the score route still falls back, and an upload text of only
    // spaces adds no ": text" to the detail.
    const Case cases[] = {
        // An unrelated refusal is final: no upload is tried.
        {"400 unrelated", FakeService::answer(400, {{"message", "bad"}}), nullptr,
         "process error: auto-render submit failed (/api/v1/client/score 400 Bad Request): bad", 0},
        // The upload's own 404 uses its label and has no further fallback.
        {"upload 404", FakeService::answer(404, nullptr), nlohmann::json{{"status", 404}},
         "process error: auto-render submit endpoint is unavailable on the current backend "
         "(/api/v1/client/local-replay returned 404)",
         1},
        {"upload 500 spaces", FakeService::answer(503, nullptr),
         nlohmann::json{{"status", 500}, {"text", "   "}},
         "process error: auto-render submit failed (/api/v1/client/local-replay 500 Internal Server Error)", 1},
    };
    // Gives each case a distinct replay name so none is skipped as already processed.
    int n = 0;
    for (const Case& c : cases) {
        // Routes are cleared too, so an upload route from one case cannot answer in the next.
        service.clear_routes();
        service.clear_requests();
        app.sink().clear();
        service.route("POST", "/client/score", c.score);
        if (!c.local.is_null()) service.route("POST", "/client/local-replay", c.local);
        // A nonzero online id makes every case try the score route first.
        auto path = replay(77, "f" + std::to_string(n++) + ".osr");
        process(path);
        EXPECT_EQ(event().detail, c.want_detail) << c.name;
        EXPECT_EQ(event().status, "failed") << c.name;
        // On failure the event is named after the replay file, whereas a started render carries
        // the beatmap title.
        EXPECT_EQ(event().replay_name, path.filename().string()) << c.name;
        EXPECT_EQ(service.requests_to("POST", "/client/local-replay").size(), c.want_uploads) << c.name;
        auto logs = app.sink().logs();
        ASSERT_FALSE(logs.empty()) << c.name;
        EXPECT_EQ(logs.back(), "Replay processing failed for " + files::path_text(path) + ": " + c.want_detail)
            << c.name;
        // Failed replays are still marked processed, so they are not retried.
        EXPECT_TRUE(processed.contains(lowercase_path_key(path))) << c.name;
        EXPECT_FALSE(archives_left()) << c.name;
    }
}

TEST_F(Submission, UnreachableServiceIsAnHttpFailureWithoutFallback) {
    // With the service stopped the connection itself fails; the check below looks only at the
    // "HTTP error: " prefix.
    service.stop();
    process(replay(9));
    EXPECT_EQ(event().status, "failed");
    EXPECT_EQ(event().detail.rfind("HTTP error: ", 0), 0u) << event().detail;
    // Not even the online-failure message may appear, since that is the log that announces a
    // fallback.
    for (const auto& line : app.sink().logs()) EXPECT_EQ(line.find("Falling back"), std::string::npos) << line;
}

TEST_F(Submission, TrailingSlashesOfTheApiUrlAreDropped) {
    // With "///" appended, a request still reaching /client/score shows the slashes were stripped
    // before the path was joined.
    app.configure([&](state::AppConfig& c) { c.api_url = service.api_url() + "///"; });
    service.route("POST", "/client/score", FakeService::answer(200, nullptr));
    process(replay(3));
    EXPECT_EQ(event().status, "started");
    EXPECT_EQ(service.requests_to("POST", "/client/score").size(), 1u);
}

TEST_F(Submission, SetIdBelowOneIsLeftOutOfTheUpload) {
    // The 4-key fixture has set id -1, so its folder name carries no set id.
    const std::string four_key = osu.add_beatmap("3718961.osu", "unsubmitted");
    service.route("POST", "/client/local-replay", FakeService::answer(201, nullptr));
    // Online id 0 sends the replay straight to the upload, and the replaced MD5 makes it refer to
    // the 4-key beatmap.
    process(osu.add_replay("four.osr", testing::mania_replay(four_key, 0)));
    EXPECT_EQ(event().status, "started");
    auto uploads = service.requests_to("POST", "/client/local-replay");
    ASSERT_EQ(uploads.size(), 1u);
    const auto parts = testing::upload_parts(uploads[0]);
    EXPECT_EQ(testing::part_body(parts, "beatmapId"), "3718961");
    // "<absent>" is what part_body returns when no part has that name.
    EXPECT_EQ(testing::part_body(parts, "beatmapSetId"), "<absent>");
}

TEST_F(Submission, FileNameWithQuoteAndLineBreaksStaysInsideItsHeader) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows file names cannot hold a quote or a line break";
#endif
    // A quote would end the filename parameter and a line break would start
    // a header of the sender's choosing; both are escaped as HTML forms do.
    service.route("POST", "/client/local-replay", FakeService::answer(201, nullptr));
    // Holds a quote, two CR LF pairs and text shaped like a header line.
    const std::string name = "a\"b\r\nX-Injected: 1\r\n.osr";
    process(osu.add_replay(name, testing::mania_replay(md5, 0)));
    EXPECT_EQ(event().status, "started") << event().detail;
    auto uploads = service.requests_to("POST", "/client/local-replay");
    ASSERT_EQ(uploads.size(), 1u);
    const auto parts = testing::upload_parts(uploads[0]);
    ASSERT_FALSE(parts.empty());
    const std::vector<std::string> want_headers = {
        "Content-Disposition: form-data; name=\"replay\"; filename=\"a%22b%0D%0AX-Injected: 1%0D%0A.osr\"",
        "Content-Type: application/octet-stream",
    };
    // Exactly two header lines: the quote and line breaks are percent-encoded as %22, %0D and %0A,
    // so no third header appears.
    EXPECT_EQ(parts[0].headers, want_headers);
    EXPECT_EQ(parts[0].body, testing::mania_replay(md5, 0));
    // A text part carries the name as its content, unchanged.
    EXPECT_EQ(testing::part_body(parts, "replayOriginalName"), name);
    // Seven parts, the same set a normal 7-key upload sends.
    EXPECT_EQ(testing::part_names(parts).size(), 7u);
}

// A submission of the fixture replay on the 7-key beatmap without a usable
// score, as the processing would hand it over.
AutoRenderSubmission local_submission(const std::string& api_url, const std::string& token,
                                      const std::filesystem::path& replay, const osu_stable::ResolvedBeatmap& beatmap) {
    // Built by hand so submit_auto_render can be called directly, skipping processing and its
    // reading of the replay.
    AutoRenderSubmission s;
    s.api_url = api_url;
    s.access_token = token;
    s.replay_path = replay;
    s.file_name = replay.filename().string();
    s.title = std::string(seven_key_beatmap.title);
    s.summary_line = std::string(seven_key_beatmap.summary);
    s.summary.beatmap_md5 = beatmap.md5;
    s.beatmap = beatmap;
    return s;
}

TEST_F(Submission, ArchiveIsRemovedWhenTheFormCannotBeBuilt) {
    // The replay went away between its reading and the upload.
    auto beatmap = osu_stable::parse_osu_metadata(osu.songs_dir() / std::string(mapset_folder) / "294291.osu", md5);
    ASSERT_TRUE(beatmap);
    // Never written, so opening it for the form fails.
    auto gone = osu.replay_dir() / "gone.osr";
    auto sent = app.run(submit_auto_render(app.app(), local_submission(service.api_url(), token, gone, *beatmap)));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().display(), "I/O error: " + test::os_error_text(ENOENT, 2));
    EXPECT_FALSE(archives_left());
    // The failure happens before anything is sent.
    EXPECT_TRUE(service.requests().empty());
    // Only the log written before the upload began; the failure itself is returned to the caller,
    // not logged here.
    EXPECT_EQ(app.sink().logs(), std::vector<std::string>{"Auto render using local replay and mapset from Songs for " +
                                                          title + " (no usable online score replay)"});
}

TEST_F(Submission, ArchiveThatCannotBeRemovedIsLoggedAndTheRenderStarts) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows lets no one replace the archive while the upload holds it open";
#endif
    // While the service holds its answer, the archive is replaced by a
    // folder that is not empty, which no one (root included) can remove as
    // a file.
    nlohmann::json slow = FakeService::answer(201, {{"jobId", "kept"}});
    // The delay holds the upload's answer so the thread below can swap the archive while the
    // request is in flight.
    slow["delayMs"] = 3000;
    service.route("POST", "/client/local-replay", slow);
    std::filesystem::path blocked;
    std::thread swapper([&] {
        // Polls until the fake service has recorded the upload; on timeout blocked stays empty and
        // the assertion after the join fails.
        if (!testing::wait_until([&] { return !service.requests_to("POST", "/client/local-replay").empty(); })) return;
        // The loop keeps the last entry of the folder, which here holds only the archive of this
        // upload.
        for (const auto& entry : std::filesystem::directory_iterator(app.paths().data_dir / "auto-render-local-mapsets"))
            blocked = entry.path();
        std::filesystem::remove(blocked);
        // A folder with a child in it cannot be removed as a single file, so the cleanup fails.
        std::filesystem::create_directories(blocked / "inside");
    });
    process(replay(0));
    // Joined before the checks so blocked is fully written when it is read.
    swapper.join();
    ASSERT_FALSE(blocked.empty());
    EXPECT_EQ(event().detail, summary + " | Render job kept.");
    const std::vector<std::string> want_logs = {
        "Auto render using local replay and mapset from Songs for " + title + " (no usable online score replay)",
        "Failed to remove temporary local mapset archive " + files::path_text(blocked) +
            ": Directory not empty (os error 39)",
        "Auto render started for " + title,
    };
    EXPECT_EQ(app.sink().logs(), want_logs);
}

TEST_F(Submission, SignedOutReplayIsNotSubmittedLater) {
    // An empty token counts as signed out, so the replay is held with status "waiting" and nothing
    // is sent.
    app.set_secret(state::SecretKind::api_token, "");
    service.route("POST", "/client/score", FakeService::answer(201, nullptr));
    auto first = replay(11, "first.osr");
    process(first);
    EXPECT_EQ(event().status, "waiting");

    app.set_secret(state::SecretKind::api_token, token);
    // Already in the processed set, so restoring the token does not resubmit it.
    process(first);  // already seen
    EXPECT_TRUE(service.requests().empty());
    process(replay(12, "second.osr"));
    EXPECT_EQ(event().status, "started");
    EXPECT_EQ(service.requests_to("POST", "/client/score").size(), 1u);
}

}  // namespace
}  // namespace ravo::watcher
