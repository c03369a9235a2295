// The invoke tool end to end: a profile of its own, settings saved through
// the tool, then a sign-in whose browser the test plays from the tool's
// "open-url" line.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "fake_service.h"
#include "state/secrets.h"
#include "state/settings.h"
#include "support/files.h"
#include "support/url.h"
#include "test_support/build_paths.h"
#include "test_support/temp_dir.h"
#include "watcher/watcher_fixtures.h"
#include "worker/socket_harness.h"

namespace {

using ravo::test::FakeService;
using Ordered = nlohmann::ordered_json;

// The tool started with the profile's folders (its arguments, and on POSIX
// its environment too), its stdin, stdout and stderr on pipes. Ended by its
// PID if a test leaves it running.
class Child {
public:
    Child(const ravo::test::TempDir& profile, const std::vector<std::string>& args)
        : process_(ravo::test::invoke_program(), with_folders(profile, args),
                   {"XDG_CONFIG_HOME=" + (profile.path() / "config").string(),
                    "XDG_DATA_HOME=" + (profile.path() / "data").string(), "HOME=" + profile.path().string(),
                    "PATH=/usr/bin:/bin"}) {
        EXPECT_TRUE(process_.started());
    }

    void write(const std::string& text) { process_.write(text); }
    void close_stdin() { process_.close_stdin(); }

    // Reads stdout and stderr until `done` (given each complete stdout
    // line) says so, both streams end, or `limit` passes. Each stderr line
    // goes to `on_stderr_line` as it comes.
    void read(const std::function<bool(const std::string&)>& done,
              const std::function<void(const std::string&)>& on_stderr_line = {},
              std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (auto nl = out_text_.find('\n'); nl != std::string::npos; nl = out_text_.find('\n')) {
                std::string line = out_text_.substr(0, nl);
                out_text_.erase(0, nl + 1);
                // reg inherits the standard streams, and Wine's reg writes its
                // result to standard output ("reg: The operation completed
                // successfully"); it is no reply of the tool.
                if (line.starts_with("reg: ")) continue;
                lines_.push_back(line);
                if (done && done(line)) return;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !process_.read_some(out_text_, err_text_, left)) return;
            for (auto nl = err_text_.find('\n'); nl != std::string::npos; nl = err_text_.find('\n')) {
                if (on_stderr_line) on_stderr_line(err_text_.substr(0, nl));
                err_text_.erase(0, nl + 1);
            }
        }
    }

    // Waits for the exit once the streams have ended.
    int exit_code() {
        read({});
        return process_.wait();
    }

    // Every stdout line so far, as written.
    const std::vector<std::string>& lines() const { return lines_; }

private:
    static std::vector<std::string> with_folders(const ravo::test::TempDir& profile, std::vector<std::string> args) {
        args.insert(args.begin(), {"--folders", ravo::files::path_text(profile.path() / "config"),
                                   ravo::files::path_text(profile.path() / "data")});
        return args;
    }

    ravo::test::ChildProcess process_;
    std::string out_text_, err_text_;
    std::vector<std::string> lines_;
};

struct Run {
    int exit_code = -1;
    std::vector<nlohmann::json> out;  // stdout lines
    std::vector<std::string> text;    // the same, as written
};

class Invoke {
public:
    explicit Invoke(const ravo::test::TempDir& profile) : profile_(profile) {}

    // Runs the tool for one command; `on_stderr_line` sees each stderr line as it comes.
    Run run(const std::vector<std::string>& args, const std::function<void(const std::string&)>& on_stderr_line = {}) {
        Child child(profile_, args);
        child.close_stdin();
        child.read({}, on_stderr_line);
        Run result;
        result.exit_code = child.exit_code();
        result.text = child.lines();
        for (const auto& line : result.text) result.out.push_back(nlohmann::json::parse(line));
        return result;
    }

private:
    const ravo::test::TempDir& profile_;
};

TEST(InvokeTool, SettingsThenSignIn) {
    FakeService service;
    ravo::test::TempDir profile;
    Invoke invoke(profile);

    nlohmann::json input = {
        {"apiUrl", service.api_url()},
        {"frontendUrl", "https://front.example"},
        {"resolution", "p720"},
        {"autoRenderer", {{"source", "osuStable"}}},
        {"discordEnabled", false},
        {"serverName", "Scenario PC"},
        {"rendererOverridePath", ""},
        {"autostart", false},
        {"connectWorkerOnLaunch", false},
        {"closeToTrayOnExit", true},
    };
    auto saved = invoke.run({"save_settings", nlohmann::json({{"input", input}}).dump()});
    ASSERT_EQ(saved.exit_code, 0);
    ASSERT_FALSE(saved.out.empty());
    EXPECT_EQ(saved.out[0], nlohmann::json({{"result", nullptr}}));
    bool logged = false;
    for (std::size_t i = 1; i < saved.out.size(); ++i)
        logged |= saved.out[i]["event"] == "log" &&
                  saved.out[i]["payload"].get<std::string>().ends_with(" Settings saved");
    EXPECT_TRUE(logged);

    std::string token = "h.eyJleHAiOjQxMDI0NDQ4MDB9.s";  // exp in 2100
    service.route("POST", "/auth/cli-token/request", FakeService::answer(201, nlohmann::json::object()));
    service.route("POST", "/auth/cli-token/exchange", FakeService::answer(200, {{"data", {{"token", token}}}}));
    service.route("GET", "/users/me", FakeService::answer(200, {{"data", {{"id", "u-7"}, {"username", "Scenario"}}}}));
    service.route("GET", "/servers/me/status", FakeService::answer(404, nlohmann::json::object()));

    std::optional<std::string> page;
    auto login = invoke.run({"login"}, [&](const std::string& line) {
        if (!line.starts_with("open-url ")) return;
        auto url = ravo::url::parse(line.substr(9));
        ASSERT_TRUE(url.has_value());
        for (const auto& [name, value] : ravo::url::form_pairs(url->query.value_or("")))
            if (name == "port")
                page = ravo::test::raw_exchange(static_cast<std::uint16_t>(std::stoi(value)),
                                                "GET /?code=scenario HTTP/1.1\r\n\r\n");
    });
    ASSERT_EQ(login.exit_code, 0) << (login.out.empty() ? "" : login.out[0].dump());
    EXPECT_EQ(login.out[0], nlohmann::json({{"result", nullptr}}));
    ASSERT_TRUE(page.has_value());
    EXPECT_TRUE(page->starts_with("HTTP/1.1 200 OK\r\n"));
    auto exchanged = service.requests_to("POST", "/auth/cli-token/exchange");
    ASSERT_EQ(exchanged.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(exchanged[0]["body"].get<std::string>())["code"], "scenario");

    auto state = invoke.run({"get_app_state"});
    ASSERT_EQ(state.exit_code, 0);
    // The snapshot's keys in the order the back end writes them.
    EXPECT_TRUE(state.text[0].starts_with(R"({"result":{"config":{"machineId":)")) << state.text[0];
    EXPECT_EQ(state.out[0]["result"]["config"]["username"], "Scenario");
    EXPECT_EQ(state.out[0]["result"]["config"]["serverName"], "Scenario PC");
}

// The value at a JSON pointer, null when the line has none there.
Ordered at(const Ordered& line, const std::string& pointer) {
    const Ordered::json_pointer p(pointer);
    return line.contains(p) ? line.at(p) : Ordered();
}

// `invoke --session` on the profile: commands written to its stdin, its
// stdout lines read as JSON with their keys in the order written.
class Session {
public:
    explicit Session(const ravo::test::TempDir& profile) : child_(profile, {"--session"}) {}

    void send(const std::string& line) { child_.write(line + "\n"); }

    // The first line so far (or to come, within `limit`) that `match` takes.
    std::optional<Ordered> find(const std::function<bool(const Ordered&)>& match,
                                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto parsed_match = [&](const std::string& line) {
            auto value = Ordered::parse(line, nullptr, false);
            EXPECT_FALSE(value.is_discarded()) << "not one JSON line: " << line;
            return !value.is_discarded() && match(value);
        };
        for (const auto& line : child_.lines())
            if (parsed_match(line)) return Ordered::parse(line);
        std::optional<Ordered> found;
        child_.read(
            [&](const std::string& line) {
                if (parsed_match(line)) found = Ordered::parse(line);
                return found.has_value();
            },
            {}, limit);
        return found;
    }
    // The answer line of `command`.
    std::optional<Ordered> answer(std::string_view command) {
        return find([&](const Ordered& line) { return line.value("command", "") == command; });
    }
    // A "log" event whose message (after the time stamp) is `message`.
    std::optional<Ordered> log(std::string_view message) {
        return find([&](const Ordered& line) {
            const Ordered payload = at(line, "/payload");
            if (line.value("event", "") != "log" || !payload.is_string()) return false;
            const std::string text = payload;
            return text.size() > message.size() && text.ends_with(message) && text[text.size() - message.size() - 1] == ' ';
        });
    }

    // Every stdout line so far, for a failure message.
    std::string transcript() const {
        std::string text;
        for (const auto& line : child_.lines()) text += line + "\n";
        return text;
    }

    int finish() {
        child_.close_stdin();
        return child_.exit_code();
    }

private:
    Child child_;
};

// The profile's paths as the tool computes them from its environment.
ravo::state::AppPaths profile_paths(const ravo::test::TempDir& profile) {
    return ravo::state::app_paths_below(profile.path() / "config", profile.path() / "data");
}

void configure(const ravo::test::TempDir& profile, const std::function<void(ravo::state::AppConfig&)>& change) {
    auto saved = ravo::state::update_config(profile_paths(profile), [&](ravo::state::AppConfig& c) -> ravo::Result<void> {
        change(c);
        return {};
    });
    ASSERT_TRUE(saved) << saved.error().display();
}

void store(const ravo::test::TempDir& profile, ravo::state::SecretKind kind, std::string_view value) {
    auto stored = ravo::state::store_secret(profile_paths(profile), kind, value);
    ASSERT_TRUE(stored) << stored.error().display();
}

TEST(InvokeSession, WatcherScenario) {
    namespace fixtures = ravo::watcher::testing;
    FakeService service;
    ravo::test::TempDir profile;
    fixtures::OsuInstall osu(profile.path() / "osu!");
    const std::string md5(fixtures::seven_key_beatmap.md5);
    ASSERT_EQ(osu.add_beatmap(fixtures::seven_key_beatmap.file, "113273 HTT - Gohan wa Okazu"), md5);
    configure(profile, [&](ravo::state::AppConfig& c) {
        c.api_url = service.api_url();
        c.auto_renderer.osu_stable_path_override = osu.root.string();
    });
    store(profile, ravo::state::SecretKind::api_token, "h.eyJleHAiOjQxMDI0NDQ4MDB9.s");
    service.route("POST", "/client/score", FakeService::answer(201, {{"data", {{"jobId", "scenario-1"}}}}));

    Session session(profile);
    session.send("start_watcher");
    auto started = session.answer("start_watcher");
    ASSERT_TRUE(started);
    EXPECT_EQ(started->dump(), R"({"command":"start_watcher","result":null})");
    ASSERT_TRUE(session.log("Auto renderer watcher started for osu!stable at " +
                            std::filesystem::canonical(osu.root).string() + " (ignoring 0 existing replays)"));

    // The replay is found and submitted while the session waits for input.
    osu.add_replay("scenario.osr", fixtures::mania_replay(md5, fixtures::mania_replay_online_id));
    const std::string title(fixtures::seven_key_beatmap.title);
    ASSERT_TRUE(session.log("Auto render started for " + title));
    auto snapshot = session.find([](const Ordered& line) {
        return line.value("event", "") == "app:state" && at(line, "/payload/runtime/lastAutoRendererEvent").is_object();
    });
    ASSERT_TRUE(snapshot);
    // The event as the UI receives it, keys in their order.
    const Ordered event = at(*snapshot, "/payload/runtime/lastAutoRendererEvent");
    EXPECT_EQ(event.dump(), Ordered({{"replayName", title},
                                     {"title", title},
                                     {"detail", std::string(fixtures::seven_key_beatmap.summary) + " | Render job scenario-1."},
                                     {"status", "started"}})
                                .dump());
    EXPECT_EQ(service.requests_to("POST", "/client/score").size(), 1u);

    // A line that is not a command answers and the session goes on.
    session.send("get_app_state {not json");
    EXPECT_TRUE(session.find([](const Ordered& line) {
        return line.value("error", "") == "invalid session line: get_app_state {not json";
    }));
    session.send("stop_watcher {}");
    auto stopped = session.answer("stop_watcher");
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->dump(), R"({"command":"stop_watcher","result":null})");
    EXPECT_EQ(session.finish(), 0);
}

// A whole job, renderer included, runs while the session waits for its next
// line: nothing the session's reading holds may keep the job from starting
// the renderer.
TEST(InvokeSession, WorkerScenario) {
    FakeService service;
    ravo::test::TempDir profile;
    configure(profile, [&](ravo::state::AppConfig& c) {
        c.api_url = service.api_url();
        c.machine_id = "desktop:scenario";
        c.user_id = "u-1";
        c.is_server = true;
        c.registered_user_id = "u-1";
        c.renderer_override_path = ravo::test::fake_renderer_program();
    });
    store(profile, ravo::state::SecretKind::api_token, "h.eyJleHAiOjQxMDI0NDQ4MDB9.s");
    nlohmann::json status = {{"registered", true},
                             {"status", "ACTIVE"},
                             {"slots", {{"slots", 2}, {"total", 10}}},
                             {"worker",
                              {{"clientId", "client-1"},
                               {"isOnline", false},
                               {"jobsCompleted", 0},
                               {"jobsFailed", 0},
                               {"totalRenderTimeSeconds", 0}}}};
    service.route("GET", "/servers/me/status", FakeService::answer(200, {{"data", status}}));
    service.route("POST", "/servers/me/token",
                  FakeService::answer(200, {{"data", {{"token", "worker-1"}, {"clientId", "client-1"}}}}));
    service.route("PATCH", "/servers/me", FakeService::answer(200, nlohmann::json::object()));
    service.route("GET", "/files/replay", nlohmann::json::array({{{"status", 200}, {"text", "replay bytes"}}}));
    service.route("GET", "/files/map", nlohmann::json::array({{{"status", 200}, {"text", "osu file"}}}));
    service.route("PUT", "/upload", nlohmann::json::array({{{"status", 200}, {"text", ""}}}));

    Session session(profile);
    session.send("connect_worker");
    auto connected = session.answer("connect_worker");
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->dump(), R"({"command":"connect_worker","result":null})");

    // The service assigns a job; the session prints what the worker does
    // with it while no command runs. Job folders live in the user's
    // temporary folder, which other test programs share: an id of this
    // process's own.
    const std::string job_id = "scenario-" + std::to_string(::getpid());
    const nlohmann::json job = {{"id", job_id},
                                {"userId", "u-1"},
                                {"renderMode", "REPLAY"},
                                {"replayUrl", "files/replay"},
                                {"beatmapUrl", "files/map"},
                                {"outputUploadUrl", "upload"},
                                {"outputStorageKey", "videos/1.mp4"},
                                {"maxOutputSizeBytes", 1000},
                                {"resolution", {{"width", 1280}, {"height", 720}, {"fps", 60}}}};
    ravo::test::socket_control(service, "POST", "emit", nlohmann::json::array({"job:assigned", job}));
    EXPECT_TRUE(session.log("Worker job assigned " + job_id));
    EXPECT_TRUE(session.find([&](const Ordered& line) {
        return line.value("event", "") == "app:state" && at(line, "/payload/runtime/activeJobId") == job_id;
    }));
    ASSERT_TRUE(session.log("Worker job completed " + job_id)) << session.transcript();
    auto uploads = service.requests_to("PUT", "/upload");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0]["body"], "fake video bytes");

    session.send("disconnect_worker");
    auto disconnected = session.answer("disconnect_worker");
    ASSERT_TRUE(disconnected);
    EXPECT_EQ(disconnected->dump(), R"({"command":"disconnect_worker","result":null})");
    EXPECT_EQ(session.finish(), 0);
}

}  // namespace
