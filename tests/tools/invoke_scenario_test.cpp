// The invoke tool end to end: a profile of its own, settings saved through
// the tool, then a sign-in whose browser the test plays from the tool's
// "open-url" line.
#include <gtest/gtest.h>

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fake_service.h"
#include "support/url.h"
#include "test_support/temp_dir.h"

namespace {

using ravo::test::FakeService;

struct Run {
    int exit_code = -1;
    std::vector<nlohmann::json> out;  // stdout lines
};

class Invoke {
public:
    explicit Invoke(const ravo::test::TempDir& profile) : profile_(profile) {}

    // Runs the tool; `on_stderr_line` sees each stderr line as it comes.
    Run run(const std::vector<std::string>& args, const std::function<void(const std::string&)>& on_stderr_line = {}) {
        int out_pipe[2], err_pipe[2];
        EXPECT_EQ(::pipe(out_pipe), 0);
        EXPECT_EQ(::pipe(err_pipe), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
        posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
        posix_spawn_file_actions_addclose(&actions, err_pipe[0]);

        std::vector<std::string> argv_text = {INVOKE_PATH};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text = {"XDG_CONFIG_HOME=" + (profile_.path() / "config").string(),
                                             "XDG_DATA_HOME=" + (profile_.path() / "data").string(),
                                             "HOME=" + profile_.path().string(), "PATH=/usr/bin:/bin"};
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);

        std::fflush(nullptr);
        pid_t pid = 0;
        int rc = ::posix_spawn(&pid, INVOKE_PATH, &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out_pipe[1]);
        ::close(err_pipe[1]);
        EXPECT_EQ(rc, 0);

        std::string out, err;
        pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
        int open_streams = 2;
        while (open_streams > 0 && ::poll(fds, 2, 30000) > 0) {
            for (auto& fd : fds) {
                if (fd.fd < 0 || !(fd.revents & (POLLIN | POLLHUP))) continue;
                char buffer[4096];
                ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
                if (n <= 0) {
                    ::close(fd.fd);
                    fd.fd = -1;
                    --open_streams;
                    continue;
                }
                if (fd.fd == out_pipe[0]) {
                    out.append(buffer, static_cast<std::size_t>(n));
                } else {
                    err.append(buffer, static_cast<std::size_t>(n));
                    for (auto nl = err.find('\n'); nl != std::string::npos; nl = err.find('\n')) {
                        if (on_stderr_line) on_stderr_line(err.substr(0, nl));
                        err.erase(0, nl + 1);
                    }
                }
            }
        }
        for (auto& fd : fds)
            if (fd.fd >= 0) ::close(fd.fd);
        Run result;
        int status = 0;
        ::waitpid(pid, &status, 0);
        result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::size_t start = 0;
        for (auto nl = out.find('\n'); nl != std::string::npos; nl = out.find('\n', start)) {
            result.out.push_back(nlohmann::json::parse(out.substr(start, nl - start)));
            start = nl + 1;
        }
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
    EXPECT_EQ(state.out[0]["result"]["config"]["username"], "Scenario");
    EXPECT_EQ(state.out[0]["result"]["config"]["serverName"], "Scenario PC");
}

}  // namespace
