/*
 * Builds the app under test on state kept below dir_, with a RecordingSink and a Runtime, and
 * gives tests direct access to the stored config and secrets; any storage failure aborts the test
 * program. It also makes JWT-shaped tokens with a chosen exp. TestBrowser records opened URLs and
 * folders and, when given a request, sends it from a background thread to the port named in the
 * URL.
 */
#include "test_app.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "fake_service.h"
#include "support/files.h"
#include "support/url.h"
#include "test_support/env.h"

namespace ravo::test {
namespace {

std::string base64url(std::string_view bytes) {
    // This is the base64url alphabet, and the output gets no padding, as JWT parts require.
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (unsigned char c : bytes) {
        // Bits are added eight at a time and taken out six at a time from the top, while count
        // keeps how many are still waiting. For "M" (0x4D), the first letter takes the top six
        // bits, 010011, which is T, and leaves 01.
        bits = (bits << 8) | c;
        count += 8;
        while (count >= 6) {
            count -= 6;
            out += alphabet[(bits >> count) & 63];
        }
    }
    // Leftover bits are filled up with zeros to make a last letter: 01 becomes 010000, which is Q,
    // so "M" gives "TQ".
    if (count > 0) out += alphabet[(bits << (6 - count)) & 63];
    return out;
}

}  // namespace

TestApp::TestApp() : sink_(std::make_shared<RecordingSink>()), runtime_(std::make_shared<Runtime>(2)) {
    // XDG_CONFIG_HOME is pointed into the test directory before the state is created, so lookups
    // through it stay inside that directory.
    set_env_path("XDG_CONFIG_HOME", dir_.path() / "xdg-config");
    auto paths = state::app_paths_below(dir_.path() / "roaming", dir_.path() / "local");
    auto managed = state::ManagedState::create_with(paths);
    if (!managed) {
        std::fprintf(stderr, "managed state: %s\n", managed.error().display().c_str());
        // The fixture cannot work without managed state, so the whole test program stops.
        std::abort();
    }
    app_.emplace(*managed, sink_, runtime_);
}

TestApp::~TestApp() {
    runtime_->stop();
    app_.reset();
}

state::AppConfig TestApp::config() const {
    auto config = state::load_config(paths());
    if (!config) {
        std::fprintf(stderr, "load_config: %s\n", config.error().display().c_str());
        std::abort();
    }
    return *config;
}

void TestApp::configure(const std::function<void(state::AppConfig&)>& change) const {
    // The change is applied inside update_config, which saves the result; the callback itself
    // always reports success.
    auto saved = state::update_config(paths(), [&](state::AppConfig& config) -> Result<void> {
        change(config);
        return {};
    });
    if (!saved) std::abort();
}

std::optional<std::string> TestApp::secret(state::SecretKind kind) const {
    auto value = state::load_secret(paths(), kind);
    if (!value) std::abort();
    // Only a failed load aborts; what load_secret found is returned as it is.
    return *value;
}

void TestApp::set_secret(state::SecretKind kind, std::string_view value) const {
    if (!state::store_secret(paths(), kind, value)) std::abort();
}

std::string TestApp::config_text() const {
    auto text = files::read_text(paths().config_file);
    // A missing or unreadable config file reads as empty text.
    return text ? *text : std::string();
}

std::string make_jwt(std::uint64_t exp) {
    // The payload holds only exp, and the third part is a fixed text; for example, make_jwt(1)
    // encodes {"exp":1} as its middle part.
    return base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url("{\"exp\":" + std::to_string(exp) + "}") +
           ".c2lnbmF0dXJl";
}

std::string jwt_expiring_in(std::int64_t seconds) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // exp counts seconds since the epoch, so a negative `seconds` gives a token that has already
    // expired.
    return make_jwt(static_cast<std::uint64_t>(now.count() + seconds));
}

TestBrowser::TestBrowser(std::optional<std::string> request) : request_(std::move(request)) {}

TestBrowser::~TestBrowser() {
    // The player thread is joined so it never outlives this object, whose mutex and answer it
    // uses.
    if (player_.joinable()) player_.join();
}

std::vector<std::string> TestBrowser::urls() const {
    std::lock_guard lock(mutex_);
    return urls_;
}

std::vector<std::filesystem::path> TestBrowser::folders() const {
    std::lock_guard lock(mutex_);
    return folders_;
}

std::optional<std::string> TestBrowser::callback_answer() {
    // Joins the player first, so the answer is complete; it is nullopt when no request was sent or
    // the connection failed.
    if (player_.joinable()) player_.join();
    std::lock_guard lock(mutex_);
    return answer_;
}

std::uint16_t TestBrowser::port() const {
    std::lock_guard lock(mutex_);
    return port_;
}

void TestBrowser::fail_with(std::string message) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(message);
}

Result<void> TestBrowser::open_url_impl(std::string_view url) {
    std::lock_guard lock(mutex_);
    // Once fail_with has run, every open fails with that message and nothing is recorded.
    if (failure_) return fail(ErrorKind::io, *failure_);
    urls_.emplace_back(url);
    if (auto parsed = url::parse(url)) {
        // If the query has several port parameters, the last one wins; std::stoi throws on a value
        // that is not a number.
        for (const auto& [name, value] : url::form_pairs(parsed->query.value_or("")))
            if (name == "port") port_ = static_cast<std::uint16_t>(std::stoi(value));
    }
    // A request is sent only when the browser was given one and some URL so far has carried a
    // port.
    if (request_ && port_ != 0) {
        std::uint16_t port = port_;
        std::string request = *request_;
        // port and request are copied into the thread, so it reads no members while unlocked; it
        // takes the mutex only to store the answer.
        player_ = std::thread([this, port, request] {
            auto answer = raw_exchange(port, request);
            std::lock_guard inner(mutex_);
            answer_ = std::move(answer);
        });
    }
    return {};
}

Result<void> TestBrowser::open_folder_impl(const std::filesystem::path& folder) {
    std::lock_guard lock(mutex_);
    if (failure_) return fail(ErrorKind::io, *failure_);
    folders_.push_back(folder);
    return {};
}

}  // namespace ravo::test
