// The renderer executable: override, manifest, verified download and the
// refusal of a build whose size or digest is not the manifest's.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "binary_manager/renderer_binary.h"
#include "fake_service.h"
#include "state/secrets.h"
#include "support/http_client.h"
#include "support/runtime.h"
#include "test_app.h"

namespace ravo::binary_manager {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::FakeService;
using test::TestApp;

const std::string build = "#!/bin/sh\necho fake renderer\n";

// Each test gets a fresh FakeService and TestApp. SetUp points the app at the service, stores a
// token valid for 3600 seconds, and routes the default download path to answer the fake build with
// status 200.
class RendererBinary : public ::testing::Test {
protected:
    void SetUp() override {
        // The configured API URL is the service's API URL with a trailing slash. Download requests
        // are still checked under the path that follows that URL.
        app.configure([&](state::AppConfig& c) { c.api_url = service.api_url() + "/"; });
        // A token that has not expired lets the managed download go ahead. The first test checks
        // that it travels as a header starting with "Bearer ".
        app.set_secret(state::SecretKind::api_token, test::jwt_expiring_in(3600));
        service.route("GET", "/client-binaries/renderer/windows/download",
                      json::array({{{"status", 200}, {"text", build}}}));
    }
    // Routes the manifest endpoint to answer version, digest and size under "data". "downloadUrl"
    // is set only when a URL is given; otherwise requests land on the default download route from
    // SetUp.
    void manifest(std::string sha, std::uint64_t size, std::optional<json> url = std::nullopt) {
        json data = {{"version", "1.2.3"}, {"sha256", sha}, {"sizeBytes", size}};
        if (url) data["downloadUrl"] = *url;
        service.route("GET", "/client-binaries/renderer/windows/manifest",
                      json::array({FakeService::answer(200, {{"data", data}})}));
    }
    // Runs ensure_renderer_binary to completion through the app and returns its Result: the
    // executable's path, or an error whose display() the tests compare.
    Result<fs::path> ensure() { return app.run(ensure_renderer_binary(app.app())); }
    // The managed copy's location, bin_dir/ravo.exe. Every test without an override expects
    // ensure() to return this path.
    fs::path managed() const { return app.paths().bin_dir / "ravo.exe"; }
    // Copies the runtime's log lines out under with_runtime, so the count of success messages can
    // be checked after the call.
    std::vector<std::string> logs() const {
        return app.app().state().with_runtime([](state::RuntimeData& d) { return d.logs; });
    }

    FakeService service;
    TestApp app;
};

TEST_F(RendererBinary, DownloadsVerifiesAndInstallsExecutable) {
    manifest(sha256_hex(build), build.size());
    // Removing bin_dir shows ensure() creates the folder itself before installing.
    fs::remove_all(app.paths().bin_dir);
    auto path = ensure();
    ASSERT_TRUE(path) << path.error().display();
    EXPECT_EQ(*path, managed());
    std::ifstream in(managed(), std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), build);
    // The installed copy must carry the owner execute bit, not only the right bytes.
    EXPECT_NE(fs::status(managed()).permissions() & fs::perms::owner_exec, fs::perms::none);
    auto downloads = service.requests_to("GET", "/client-binaries/renderer/windows/download");
    ASSERT_EQ(downloads.size(), 1u);
    // rfind with position 0 only matches at the start, so this is a prefix check for "Bearer ".
    EXPECT_EQ(downloads[0]["headers"]["authorization"].get<std::string>().rfind("Bearer ", 0), 0u);

    // A second call finds the copy matching and downloads nothing.
    service.clear_requests();
    // The copy already installed matches the manifest, so this call succeeds without a download.
    ASSERT_TRUE(ensure());
    EXPECT_TRUE(service.requests_to("GET", "/client-binaries/renderer/windows/download").empty());
    auto lines = logs();
    // Exactly one success line across both calls: the message is logged on a download, not when an
    // existing copy is reused.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("Ravo renderer downloaded and verified") !=
                                                              std::string::npos; }),
              1);
}

TEST_F(RendererBinary, RefusesWhatTheManifestDoesNotVouchFor) {
    struct Case {
        const char* why;
        std::string sha;
        std::uint64_t size;
        std::optional<json> url;
        std::string expected;
    };
    // An upper-cased digest of the real build. A download is refused against it, while an
    // installed copy is accepted against it at the end of the test.
    std::string upper = sha256_hex(build);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // "one byte short" means the download is one byte shorter than the manifest's sizeBytes, and
    // "one byte long" one byte longer. An empty downloadUrl is requested as given rather than
    // replaced by the default path, so it fails in the HTTP client.
    const std::vector<Case> cases = {
        {"another digest", sha256_hex("something else"), build.size(), std::nullopt,
         "binary error: renderer checksum mismatch"},
        {"an upper-case digest never matches a download", upper, build.size(), std::nullopt,
         "binary error: renderer checksum mismatch"},
        {"one byte short", sha256_hex(build), build.size() + 1, std::nullopt, "binary error: renderer size mismatch"},
        {"one byte long", sha256_hex(build), build.size() - 1, std::nullopt, "binary error: renderer size mismatch"},
        {"an empty download URL is used as given", sha256_hex(build), build.size(), json(""), "HTTP error: "},
    };
    for (const auto& c : cases) {
        // Deleting the managed copy each round keeps a copy from an earlier case from satisfying
        // ensure().
        fs::remove(managed());
        manifest(c.sha, c.size, c.url);
        auto path = ensure();
        ASSERT_FALSE(path) << c.why;
        // Only the first expected.size() characters are compared, so the empty-URL case can match
        // just "HTTP error: " whatever detail the client adds.
        EXPECT_EQ(path.error().display().substr(0, c.expected.size()), c.expected) << c.why;
        EXPECT_FALSE(fs::exists(managed())) << c.why << ": nothing unverified is installed";
        // bin_dir must hold nothing at all: a refused download leaves neither the executable nor
        // its temporary file.
        EXPECT_EQ(std::distance(fs::directory_iterator(app.paths().bin_dir), fs::directory_iterator()), 0)
            << c.why << ": no temporary file is left";
    }
    // An installed copy whose content matches an upper-case digest is accepted.
    std::ofstream(managed(), std::ios::binary) << build;
    manifest(upper, build.size());
    EXPECT_TRUE(ensure());
}

// A build of several MiB arrives in many pieces and is written and hashed
// on the way: installed when it is the manifest's, refused otherwise.
TEST_F(RendererBinary, ALargeBuildIsCheckedAsItArrives) {
    std::string large = build;
    // (6 << 20) + 13 = 6291469 bytes: the 31-byte build followed by spaces, not a whole number of
    // MiB.
    large.resize((6 << 20) + 13, ' ');  // as the service pads it
    // padTo makes the service pad the text to the same length, so what arrives equals `large`.
    service.route("GET", "/client-binaries/renderer/windows/download",
                  json::array({{{"status", 200}, {"text", build}, {"padTo", large.size()}}}));
    struct Case {
        const char* why;
        std::string sha;
        std::uint64_t size;
        std::string expected;  // empty: installed
    };
    // Only the first case installs. Here "one byte long" means the manifest is one byte smaller
    // than the download, and "one byte short" one byte larger.
    const std::vector<Case> cases = {
        {"the manifest's build", sha256_hex(large), large.size(), ""},
        {"another digest", sha256_hex(build), large.size(), "binary error: renderer checksum mismatch"},
        {"one byte long", sha256_hex(large), large.size() - 1, "binary error: renderer size mismatch"},
        {"one byte short", sha256_hex(large), large.size() + 1, "binary error: renderer size mismatch"},
    };
    for (const auto& c : cases) {
        fs::remove(managed());
        manifest(c.sha, c.size);
        auto path = ensure();
        if (c.expected.empty()) {
            ASSERT_TRUE(path) << c.why << ": " << path.error().display();
            std::ifstream in(managed(), std::ios::binary);
            EXPECT_TRUE(std::string((std::istreambuf_iterator<char>(in)), {}) == large) << c.why;
        } else {
            ASSERT_FALSE(path) << c.why;
            EXPECT_EQ(path.error().display(), c.expected) << c.why;
            EXPECT_FALSE(fs::exists(managed())) << c.why;
        }
        // After a successful install the folder holds just ravo.exe, hence a count of 1. After a
        // refusal it must be empty.
        EXPECT_EQ(std::distance(fs::directory_iterator(app.paths().bin_dir), fs::directory_iterator()),
                  c.expected.empty() ? 1 : 0)
            << c.why << ": no temporary file is left";
    }
}

TEST_F(RendererBinary, OverlappingPreparationsDownloadOnce) {
    manifest(sha256_hex(build), build.size());
    // The 300 ms delay keeps the first download in flight while the other calls start, so the
    // three overlap.
    service.route("GET", "/client-binaries/renderer/windows/download",
                  json::array({{{"status", 200}, {"text", build}, {"delayMs", 300}}}));
    // A separate Runtime whose context runs the three coroutines at once, instead of app.run
    // driving one call at a time.
    auto runtime = std::make_shared<Runtime>(2);
    std::vector<std::future<Result<fs::path>>> calls;
    for (int i = 0; i < 3; ++i) {
        // co_spawn with use_future hands back a std::future for each coroutine's Result.
        calls.push_back(boost::asio::co_spawn(runtime->context(), ensure_renderer_binary(app.app()),
                                              boost::asio::use_future));
    }
    for (auto& call : calls) {
        // The 30-second wait bounds the test if a call never finishes.
        ASSERT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        auto path = call.get();
        ASSERT_TRUE(path) << path.error().display();
        EXPECT_EQ(*path, managed());
    }
    // Three successful calls but one download request: the overlapping calls end up with the copy
    // that one of them installed.
    EXPECT_EQ(service.requests_to("GET", "/client-binaries/renderer/windows/download").size(), 1u);
    std::ifstream in(managed(), std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), build);
}

TEST_F(RendererBinary, TokenGoesOnlyToTheApiOrigin) {
    // Through the service: another host name for this machine is another origin.
    const std::string other_host = "http://localhost:" + std::to_string(service.port()) +
                                   "/api/v1/client-binaries/renderer/windows/download";
    // The manifest points the download at "localhost" on the service's port. That counts as
    // another origin than the API URL, so the request reaches the service without an authorization
    // header.
    manifest(sha256_hex(build), build.size(), json(other_host));
    ASSERT_TRUE(ensure());
    auto downloads = service.requests_to("GET", "/client-binaries/renderer/windows/download");
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_FALSE(downloads[0]["headers"].contains("authorization"));

    struct Case {
        const char* download;
        const char* api;
        bool token;
    };
    const Case cases[] = {
        {"https://api.example/bin", "https://api.example/api/v1", true},
        {"https://api.example:443/bin", "https://api.example/api/v1", true},
        {"http://127.0.0.1:9/bin", "http://127.0.0.1:9/api/v1", true},
        {"http://[::1]:9/bin", "http://[::1]:9/api", true},
        {"http://api.example/bin", "http://api.example/api/v1", false},  // plain http off this machine
        {"http://api.example/bin", "https://api.example/api/v1", false},
        {"https://cdn.example/bin", "https://api.example/api/v1", false},
        {"https://api.example:8443/bin", "https://api.example/api/v1", false},
        {"", "https://api.example/api/v1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(download_may_carry_token(c.download, c.api), c.token) << c.download;
}

TEST_F(RendererBinary, OverrideAndSignIn) {
    manifest(sha256_hex(build), build.size());
    const fs::path own = app.root() / "my renderer";
    std::ofstream(own) << "x";
    // The override path is wrapped in spaces and a tab and its file name holds a space. The
    // returned path equals `own`, so the surrounding blanks are trimmed.
    app.configure([&](state::AppConfig& c) { c.renderer_override_path = "  " + own.string() + "\t"; });
    auto path = ensure();
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, own);
    // With an existing override no request is made at all, not even for the manifest.
    EXPECT_TRUE(service.requests().empty());

    // A missing override falls back to the managed copy, which needs a sign-in.
    app.configure([&](state::AppConfig& c) { c.renderer_override_path = (app.root() / "nothing").string(); });
    // An empty token, so the fallback to the managed copy is refused with an authentication error.
    app.set_secret(state::SecretKind::api_token, "");
    auto refused = ensure();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "authentication error: login required to download renderer");
}

TEST_F(RendererBinary, ManifestWithoutDataIsAnHttpError) {
    // A manifest answer whose "data" is null is reported as an HTTP error, not a binary error.
    service.route("GET", "/client-binaries/renderer/windows/manifest",
                  json::array({FakeService::answer(200, {{"data", nullptr}})}));
    auto path = ensure();
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().kind, ErrorKind::http);
}

TEST_F(RendererBinary, ManifestPastTheAnswerLimitIsRefused) {
    // A readable manifest, padded with white space past the client's limit.
    json data = {{"version", "1.2.3"}, {"sha256", sha256_hex(build)}, {"sizeBytes", build.size()}};
    service.route("GET", "/client-binaries/renderer/windows/manifest",
                  json::array({{{"status", 200}, {"json", {{"data", data}}}, {"padTo", (8 << 20) + 4096}}}));
    auto path = ensure();
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().display(), "HTTP error: request or response body error for url (" + service.api_url() +
                                          "/client-binaries/renderer/windows/manifest): response body is larger "
                                          "than 8388608 bytes");
    // The oversized manifest stops the work before any download is requested.
    EXPECT_TRUE(service.requests_to("GET", "/client-binaries/renderer/windows/download").empty());
}

TEST_F(RendererBinary, StalledDownloadFailsAndLeavesNothing) {
    // The client's stall limit drops to 300 ms, which the expected message repeats.
    app.app().state().client().set_stall_limit(std::chrono::milliseconds(300));
    manifest(sha256_hex(build), build.size());
    // Part of the build, then silence on an open connection.
    service.route("GET", "/client-binaries/renderer/windows/download",
                  json::array({{{"status", 200}, {"text", build.substr(0, 5)}, {"holdOpen", true}}}));
    auto path = ensure();
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().display(), "HTTP error: request or response body error for url (" + service.api_url() +
                                          "/client-binaries/renderer/windows/download): the transfer stalled: no "
                                          "data moved for 300 ms");
    EXPECT_FALSE(fs::exists(managed()));
    // The five bytes already received must not survive as a temporary file in bin_dir.
    EXPECT_EQ(std::distance(fs::directory_iterator(app.paths().bin_dir), fs::directory_iterator()), 0)
        << "no temporary file is left";
}

// file_sha256_matches compares digests ignoring case. It returns false for a 63-character digest
// and for a missing file, rather than failing.
TEST(FileDigest, MatchesIgnoringCase) {
    test::TempDir dir;
    const fs::path file = dir.path() / "f";
    std::ofstream(file) << "abc";
    std::string upper = sha256_hex("abc");
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(file_sha256_matches(file, upper), true);
    EXPECT_EQ(file_sha256_matches(file, upper.substr(1)), false);
    EXPECT_EQ(file_sha256_matches(dir.path() / "missing", upper), false);
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace ravo::binary_manager
