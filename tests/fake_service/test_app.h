#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/browser.h"
#include "platform/picker.h"
#include "state/managed_state.h"
#include "state/secrets.h"
#include "state/settings.h"
#include "support/events.h"
#include "support/runtime.h"
#include "test_support/recording_sink.h"
#include "test_support/temp_dir.h"

namespace ravo::test {

// One profile in a temporary folder: the managed state, a recording sink
// and a runtime of two threads. XDG_CONFIG_HOME points into the folder, so
// that autostart entries land there too.
class TestApp {
public:
    TestApp();
    ~TestApp();

    const state::AppHandle& app() const { return *app_; }
    const state::AppPaths& paths() const { return app_->paths(); }
    RecordingSink& sink() const { return *sink_; }
    const std::filesystem::path& root() const { return dir_.path(); }

    // Runs the coroutine on the runtime and waits for its result.
    template <class T>
    T run(boost::asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(30)) {
        auto future = boost::asio::co_spawn(runtime_->context(), std::move(task), boost::asio::use_future);
        if (future.wait_for(limit) != std::future_status::ready) {
            std::fprintf(stderr, "task did not finish in time\n");
            std::abort();
        }
        return future.get();
    }

    state::AppConfig config() const;
    void configure(const std::function<void(state::AppConfig&)>& change) const;
    std::optional<std::string> secret(state::SecretKind kind) const;
    void set_secret(state::SecretKind kind, std::string_view value) const;
    std::string config_text() const;  // config.json as stored

private:
    TempDir dir_;
    std::shared_ptr<RecordingSink> sink_;
    std::shared_ptr<Runtime> runtime_;
    std::optional<state::AppHandle> app_;
};

// A compact JWT whose payload is {"exp": exp}; header and signature are
// placeholders (nothing checks them).
std::string make_jwt(std::uint64_t exp);
// One that expires `seconds` from now (negative: in the past).
std::string jwt_expiring_in(std::int64_t seconds);

// A browser that records what it is asked to open and, when given a
// script, plays the browser's part in a thread of its own: it calls the
// sign-in URL's loopback port with `request` and keeps the answer.
class TestBrowser final : public platform::Browser {
public:
    // `request` none: the browser opens nothing (a sign-in that times out).
    explicit TestBrowser(std::optional<std::string> request = std::nullopt);
    ~TestBrowser() override;

    std::vector<std::string> urls() const;
    std::vector<std::filesystem::path> folders() const;
    // Waits for the played callback; the bytes the loopback answered (none
    // when the port refused the connection).
    std::optional<std::string> callback_answer();
    std::uint16_t port() const;  // of the last sign-in URL
    void fail_with(std::string message);

protected:
    Result<void> open_url_impl(std::string_view url) override;
    Result<void> open_folder_impl(const std::filesystem::path& folder) override;

private:
    mutable std::mutex mutex_;
    std::optional<std::string> request_;
    std::optional<std::string> failure_;
    std::vector<std::string> urls_;
    std::vector<std::filesystem::path> folders_;
    std::uint16_t port_ = 0;
    std::thread player_;
    std::optional<std::string> answer_;
};

// Installs a browser for the life of the object, then restores the system's.
class BrowserScope {
public:
    explicit BrowserScope(std::shared_ptr<platform::Browser> browser) { platform::set_browser(std::move(browser)); }
    ~BrowserScope() { platform::set_browser(nullptr); }
};

// A picker that answers from a script and records what it was asked.
class ScriptedPicker final : public platform::Picker {
public:
    struct Call {
        platform::PickerKind kind;
        std::string initial_dir;
    };
    explicit ScriptedPicker(Result<std::optional<std::string>> answer) : answer_(std::move(answer)) {}
    std::vector<Call> calls;

protected:
    Result<std::optional<std::string>> pick_impl(platform::PickerKind kind, std::string_view initial_dir) override {
        calls.push_back({kind, std::string(initial_dir)});
        return answer_;
    }

private:
    Result<std::optional<std::string>> answer_;
};

}  // namespace ravo::test
