// The real ravo-desktop-client.exe under Wine against the WebView2 stand-in
// (webview2_standin/): the test plays the page (bridge requests through the
// web-message channel, resource requests, navigations) and the user (the
// window's close, the tray menu), and reads what the program did from the
// stand-in's reports, its activity log and its exit code.
//
// The program reads its folders from the known folders of the Wine prefix's
// user, which tests/windows/run makes afresh for every run; the tests that
// start the program take the lock windows_app_profile and clear the app's
// folders before each start. The profile's settings point at the fake
// service on 127.0.0.1.

#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fake_service.h"
#include "platform/known_folders.h"
#include "shell/assets.h"
#include "shell/context.h"
#include "standin_run.h"
#include "state/managed_state.h"
#include "support/files.h"
#include "test_support/build_paths.h"

namespace ravo::test {
namespace {

namespace fs = std::filesystem;
using Json = Steering::Json;
using namespace std::chrono_literals;

// The page the program loads. wait_for_page polls the webview's source until it equals this, and
// the navigation cases allow only this origin.
constexpr const char* page_uri = "http://ravo.localhost/index.html";
// Both texts must match the balloon of each tray "modify" event exactly, byte for byte.
constexpr const char* hide_title = "Ravo is still running";
constexpr const char* hide_body = "Ravo was sent to the tray. Reopen it from the tray icon, or quit from the tray menu.";

// The web message the stand-in reported, read as the bridge's JSON; an
// empty object when there was none.
Json bridge_message(const Json& event) {
    // With no callback and exceptions off, bad or missing text parses to a discarded value rather
    // than throwing. A discarded value is not an object, so the result is an empty object.
    Json message = Json::parse(event.value("text", ""), nullptr, false);
    return message.is_object() ? message : Json::object();
}

// Picks the reported message that is the bridge's reply to request `id`. Indexing a const Json by
// a missing key is not allowed, so `contains` must come before `message["id"]`.
Steering::Match reply_to(std::uint64_t id) {
    return [id](const Json& event) {
        if (event.value("event", "") != "message") return false;
        const Json message = bridge_message(event);
        return message.is_object() && message.value("kind", "") == "reply" && message.contains("id") &&
               message["id"] == id;
    };
}

// Picks the message that is a bridge event named `name`. The name is moved into the lambda, so the
// matcher owns its own copy.
Steering::Match page_event(std::string name) {
    return [name = std::move(name)](const Json& event) {
        if (event.value("event", "") != "message") return false;
        const Json message = bridge_message(event);
        return message.is_object() && message.value("kind", "") == "event" && message.value("event", "") == name;
    };
}

// Asks `done` again every 50 ms until it holds or 15 s have passed, however
// long each asking takes.
bool poll(const std::function<bool()>& done) {
    // The deadline is taken once. `done` is asked before any sleep, so a condition that already
    // holds returns true at once. False comes only after a failed ask past 15 s.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The program with a fresh profile: the app's folders cleared, then its
// settings written (the service at the fake's address, close-to-tray as
// asked, an osu! folder of its own).
class App {
public:
    // Members are built in declaration order: service_, paths_, run_. So start() already has the
    // fake service's address and the profile's paths when it writes the settings and launches the
    // program.
    explicit App(bool close_to_tray = true) : paths_(profile_paths()), run_(start(close_to_tray)) {}
    ~App() {
        run_.reset();  // the program ended first: it holds files of the profile
        clear_profile();
    }

    // run_ is set by the constructor and reset only in the destructor, so this dereference holds
    // for the App's whole life.
    Steering& steer() { return run_->steering(); }
    StandinRun& run() { return *run_; }
    const state::AppPaths& paths() const { return paths_; }
    const FakeService& service() const { return service_; }

    // Waits for the page's load, as a page would before its first request:
    // the window, the webview and the navigation to the page.
    void wait_for_page() {
        // Without a connection there is nothing to steer, so the test stops here.
        ASSERT_TRUE(steer().connected()) << "the program never created its WebView2 environment; exit code "
                                         << run_->exit_code(0ms).value_or(259);
        // take here waits up to 30 s for a "controller" event. An empty result means none came.
        ASSERT_FALSE(steer().take(Steering::event("controller"), 30s).empty());
        // poll's own result is dropped; the ASSERT on the next line reports the source actually
        // seen.
        poll([&] { return steer().request({{"op", "source"}}).value("source", "") == page_uri; });
        ASSERT_EQ(steer().request({{"op", "source"}}).value("source", ""), page_uri);
    }

    // One bridge request from the page; its reply message.
    Json call(std::uint64_t id, const std::string& cmd, const Json& args = Json::object()) {
        // Posts the request as the page's relay would, as a JSON string of id, cmd and args. The
        // reply is found only by its id, so the ids used within one test must differ.
        steer().request({{"op", "post"}, {"text", Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump()}});
        return bridge_message(steer().take(reply_to(id), 30s));
    }
    // plugin:event|listen as the UI calls it; the listener's id.
    Json listen(std::uint64_t id, const std::string& event, int handler) {
        // The reply's value is the listener's id; later events for this listener carry it as "id"
        // and the handler number as "handler".
        return call(id, "plugin:event|listen", {{"event", event}, {"target", {{"kind", "Any"}}}, {"handler", handler}});
    }

    // The camelCase input of save_settings. It differs from the settings file start() writes: here
    // keyCounts, the two note rules and a flat discordEnabled, and no username or server fields.
    Json settings_input(bool close_to_tray, const std::string& server_name) const {
        return {{"apiUrl", service_.api_url()},
                {"frontendUrl", service_.origin()},
                {"resolution", "p720"},
                {"autoRenderer",
                 {{"source", "osuStable"},
                  {"osuStablePathOverride", files::path_text(osu_dir())},
                  {"keyCounts", {4, 7}},
                  {"longNoteRule", {{"enabled", false}, {"op", "gte"}, {"value", 0}}},
                  {"normalNoteRule", {{"enabled", false}, {"op", "gte"}, {"value", 0}}}}},
                {"discordEnabled", false},
                {"serverName", server_name},
                {"rendererOverridePath", ""},
                {"autostart", false},
                {"connectWorkerOnLaunch", false},
                {"closeToTrayOnExit", close_to_tray}};
    }

    // The folder sits beside the data folder, and its name holds a space and a character outside
    // ASCII, so the override path the program reads is not plain ASCII.
    fs::path osu_dir() const { return paths_.data_dir.parent_path() / L"osu! \u65e5"; }

private:
    // Runs from the member initialisers, where ASSERT_* cannot be used (it needs a void function).
    // A missing known folder therefore aborts the whole run.
    static state::AppPaths profile_paths() {
        auto roaming = platform::roaming_app_data();
        auto local = platform::local_app_data();
        if (!roaming || !local) std::abort();
        return state::app_paths_below(*roaming, *local);
    }
    // "...\Ravo" below both known folders.
    void clear_profile() const {
        std::error_code ignored;
        // The error_code overload does not throw, so clearing a profile that does not exist yet is
        // a no-op.
        fs::remove_all(paths_.config_dir.parent_path().parent_path(), ignored);
        fs::remove_all(paths_.data_dir.parent_path().parent_path(), ignored);
    }

    std::unique_ptr<StandinRun> start(bool close_to_tray) {
        // The profile is cleared first, then the folders are made. config_dir must exist before
        // the ofstream below, or the settings file is silently not written.
        clear_profile();
        fs::create_directories(paths_.config_dir);
        fs::create_directories(osu_dir() / "Data" / "r");
        fs::create_directories(osu_dir() / "Songs");
        const Json config = {{"username", ""},
                             {"apiUrl", service_.api_url()},
                             {"frontendUrl", service_.origin()},
                             {"resolution", "p720"},
                             {"autoRenderer", {{"source", "osuStable"}, {"osuStablePathOverride", files::path_text(osu_dir())}}},
                             {"discord", {{"enabled", false}, {"webhookSet", false}}},
                             {"isServer", false},
                             {"serverName", ""},
                             {"serverGpu", ""},
                             {"serverAutoReconnect", false},
                             {"connectWorkerOnLaunch", false},
                             {"rendererOverridePath", ""},
                             {"autostart", false},
                             {"closeToTrayOnExit", close_to_tray},
                             {"importedLegacyConfig", true}};
        // The temporary stream is flushed and closed at the end of this statement, so the program
        // started on the next line reads the complete file.
        std::ofstream(paths_.config_file, std::ios::binary) << config.dump(2);
        return std::make_unique<StandinRun>(fs::path(test::desktop_client_program()), std::vector<std::string>{});
    }

    // Keep this order: the constructor relies on service_ and paths_ being built before run_.
    FakeService service_;
    state::AppPaths paths_;
    std::unique_ptr<StandinRun> run_;
};

// The window, the webview's settings and the page's first requests: what
// the shell set up before any user acts.
TEST(WindowsApp, SetsUpTheWindowAndTheWebview) {
    App app;
    ASSERT_NO_FATAL_FAILURE(app.wait_for_page());
    auto& steer = app.steer();

    // The environment event was reported before wait_for_page returned; take still finds it.
    const Json environment = steer.take(Steering::event("environment"));
    // The browser profile lives under the app's data folder.
    EXPECT_EQ(environment["userDataFolder"], files::path_text(app.paths().data_dir / "WebView2"));
    EXPECT_EQ(environment["hooked"], (Json{{"Shell_NotifyIconW", true}, {"TrackPopupMenuEx", true}}))
        << "the tray calls are plain imports";
    Json settings = steer.request({{"op", "settings"}});
    // Either way.
    settings.erase("AreDefaultScriptDialogsEnabled");
    settings.erase("IsBuiltInErrorPageEnabled");
    EXPECT_EQ(settings, (Json{{"re", "settings"},
                              {"IsScriptEnabled", true},
                              {"IsWebMessageEnabled", true},
                              {"AreDefaultContextMenusEnabled", false},
                              {"AreDevToolsEnabled", false},
                              {"IsStatusBarEnabled", false},
                              {"IsZoomControlEnabled", false},
                              {"AreHostObjectsAllowed", false}}));
    // The resource filter covers only the page's own host.
    EXPECT_EQ(steer.take(Steering::event("filter")).value("uri", ""), "http://ravo.localhost/*");
    const std::string relay = steer.take(Steering::event("script")).value("text", "");
    for (const char* part : {"chrome.webview", "ravo:bridge-request", "ravo:bridge-message"})
        EXPECT_NE(relay.find(part), std::string::npos) << part << " not in the relay:\n" << relay;
    EXPECT_EQ(steer.take(Steering::event("navigate")).value("uri", ""), page_uri);

    const Json window = steer.request({{"op", "window"}});
    EXPECT_EQ(window["title"], "Ravo");
    EXPECT_EQ(window["visible"], true);
    EXPECT_EQ(window["has_icon"], true);
    // ASSERT, not EXPECT: the pixel sizes below hold only at 96 DPI.
    ASSERT_EQ(window["dpi"], 96) << window;
    EXPECT_EQ(window["client"], Json::array({1180, 760})) << window;
    // The minimum track size is the 760 x 640 client plus the frame. A frame of 16 x 39, for
    // example, gives 776 x 679.
    EXPECT_EQ(window["min_track"],
              Json::array({760 + window["frame"][0].get<int>(), 640 + window["frame"][1].get<int>()}))
        << "a client area of at least 760 x 640: " << window;
    // The webview fills the whole client area.
    EXPECT_EQ(window["webview_bounds"], window["client"]);
    EXPECT_EQ(window["dpi_awareness"], 2) << "per-monitor aware";

    const Json tray = steer.take(Steering::event("tray", {{"call", "add"}}));
    EXPECT_EQ(tray.value("tip", ""), "Ravo Desktop Client");
    EXPECT_TRUE(tray.value("has_icon", false));
    // Only these four flags are required; other flags may be set too.
    EXPECT_EQ(tray.value("flags", 0) & (NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP),
              NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
    EXPECT_EQ(steer.take(Steering::event("tray", {{"call", "setversion"}})).value("version", 0), 4);

    // Navigation away from the page's origin, and every new window, refused.
    struct Case {
        const char* uri;
        bool cancelled;
    };
    // Cancelled: a foreign host, a host that merely starts with ravo.localhost, the right host on
    // another port, and a file URI. Allowed: a fragment on the same page.
    for (const Case& c : {Case{"https://example.com/", true}, Case{"http://ravo.localhost.example.com/", true},
                          Case{"http://ravo.localhost:8080/index.html", true}, Case{"file:///C:/windows/win.ini", true},
                          Case{"http://ravo.localhost/index.html#top", false}}) {
        EXPECT_EQ(steer.request({{"op", "navigate"}, {"uri", c.uri}, {"user", false}})["cancelled"], c.cancelled)
            << c.uri;
    }
    // Both new-window requests are handled, even the one for the page itself, so no second window
    // opens.
    EXPECT_EQ(steer.request({{"op", "new_window"}, {"uri", "https://example.com/"}, {"user", false}})["handled"], true);
    EXPECT_EQ(steer.request({{"op", "new_window"}, {"uri", page_uri}, {"user", false}})["handled"], true);
    // No event named wrong_thread may have been reported during the whole test.
    EXPECT_TRUE(steer.all(Steering::event("wrong_thread")).empty());
}

// Every embedded file served with its type and the policy, the bytes those
// of the UI's build output; an unknown path 404.
TEST(WindowsApp, ServesTheEmbeddedAssets) {
    App app;
    ASSERT_NO_FATAL_FAILURE(app.wait_for_page());
    // The UI's build output, compared below with the embedded table's keys.
    const fs::path dist = fs::path(test::source_dir()) / "dist";
    const shell::AppContext context = shell::build_app_context(shell::embedded_assets());
    std::set<std::string> keys, files_in_dist;
    for (const auto& asset : context.assets.files()) keys.emplace(asset.key);
    for (const auto& entry : fs::recursive_directory_iterator(dist))
        if (entry.is_regular_file()) files_in_dist.insert("/" + fs::relative(entry.path(), dist).generic_string());
    EXPECT_EQ(keys, files_in_dist) << "the embedded table is the build output";
    ASSERT_TRUE(keys.contains("/index.html"));

    for (const auto& key : keys) {
        const Json fetched = app.steer().request({{"op", "fetch"}, {"uri", "http://ravo.localhost" + key}});
        EXPECT_EQ(fetched["status"], 200) << key << ": " << fetched;
        EXPECT_EQ(fetched["headers"].value("Content-Type", ""), shell::mime_type_for(key)) << key;
        EXPECT_EQ(fetched["headers"].value("Content-Security-Policy", ""), shell::csp_text(context, key)) << key;
        // The whole body must equal the file's bytes.
        EXPECT_TRUE(Steering::body(fetched) == read_file(dist / key.substr(1))) << key << ": other bytes";
    }
    // An unknown file, a folder path with a trailing slash, and a path below a file all give 404.
    for (const char* missing : {"/nothing.js", "/assets/", "/index.html/x"}) {
        const Json fetched = app.steer().request({{"op", "fetch"}, {"uri", std::string("http://ravo.localhost") + missing}});
        EXPECT_EQ(fetched["status"], 404) << missing << ": " << fetched;
    }
    // A request outside the page's origin is left to the webview.
    EXPECT_EQ(app.steer().request({{"op", "fetch"}, {"uri", "https://example.com/index.html"}})["unhandled"], true);
}

// The bridge on the web-message channel: the snapshot, an event after a
// change, the grants, and messages from elsewhere ignored.
TEST(WindowsApp, AnswersThePageOverTheBridge) {
    App app;
    ASSERT_NO_FATAL_FAILURE(app.wait_for_page());

    const Json first = app.call(1, "get_app_state");
    ASSERT_EQ(first.value("ok", false), true) << first;
    // The settings written by start() are what the snapshot reports.
    EXPECT_EQ(first["value"]["config"].value("apiUrl", ""), app.service().api_url()) << "the profile's snapshot";
    for (const char* part : {"config", "runtime", "history", "logs"}) EXPECT_TRUE(first["value"].contains(part)) << part;

    const Json listening = app.listen(2, "app:state", 41);
    ASSERT_EQ(listening.value("ok", false), true) << listening;
    // Saving changes the state, which must reach listener 41 as an app:state event.
    const Json saved = app.call(3, "save_settings", {{"input", app.settings_input(true, "Stand-in PC")}});
    EXPECT_EQ(saved.value("ok", false), true) << saved;
    const Json state = bridge_message(app.steer().take(page_event("app:state"), 30s));
    EXPECT_EQ(state["handler"], 41);
    // The event's id equals the listener id returned by listen.
    EXPECT_EQ(state["id"], listening["value"]);
    EXPECT_EQ(state["payload"]["config"].value("serverName", ""), "Stand-in PC") << state;

    const Json refused = app.call(4, "plugin:window|set_title", {{"title", "x"}});
    // The whole refusal is compared, so any extra field in the reply fails.
    EXPECT_EQ(refused, (Json{{"kind", "reply"}, {"id", 4}, {"ok", false},
                             {"error", "Command plugin:window|set_title not allowed by ACL"}}));

    // From another origin, and not a string: no answer at all. The request
    // after them is answered, and nothing else came.
    app.steer().request({{"op", "post"},
                         {"text", Json{{"id", 5}, {"cmd", "get_app_state"}, {"args", Json::object()}}.dump()},
                         {"source", "https://example.com/index.html"}});
    // This source host only starts with ravo.localhost, so it counts as another origin.
    app.steer().request({{"op", "post"},
                         {"text", Json{{"id", 6}, {"cmd", "get_app_state"}, {"args", Json::object()}}.dump()},
                         {"source", "http://ravo.localhost.example.com/"}});
    // Posted as JSON rather than as a string, which the bridge does not answer.
    app.steer().request({{"op", "post"}, {"json", {{"id", 7}, {"cmd", "get_app_state"}, {"args", Json::object()}}}});
    // Request 8 is posted after the three, and its reply is awaited; only then are the three
    // checked for replies.
    EXPECT_EQ(app.call(8, "get_app_state").value("ok", false), true);
    for (std::uint64_t id : {5, 6, 7}) EXPECT_TRUE(app.steer().all(reply_to(id)).empty()) << id;
    EXPECT_TRUE(app.steer().all(Steering::event("wrong_thread")).empty());
}

// Close to tray, the tray's items, a re-created taskbar, and quit.
TEST(WindowsApp, HidesToTheTrayAndFollowsItsMenu) {
    App app;
    ASSERT_NO_FATAL_FAILURE(app.wait_for_page());
    auto& steer = app.steer();
    ASSERT_EQ(app.listen(1, "log", 9).value("ok", false), true);

    // Each close hides the window and shows the balloon again, not just the first one.
    for (int close = 1; close <= 3; ++close) {
        ASSERT_EQ(steer.request({{"op", "close"}})["ok"], true);
        const Json balloon = steer.take(Steering::event("tray", {{"call", "modify"}}), 30s);
        EXPECT_EQ(balloon.value("info_title", ""), hide_title) << close;
        EXPECT_EQ(balloon.value("info", ""), hide_body) << close;
        EXPECT_EQ(steer.request({{"op", "window"}})["visible"], false) << close;
        const Json log = bridge_message(steer.take(page_event("log")));
        EXPECT_NE(log["payload"].dump().find("Main window hidden to tray"), std::string::npos) << log;
    }
    EXPECT_EQ(steer.all(Steering::event("tray", {{"call", "modify"}})).size(), 3u);
    const std::string latest = read_file(app.paths().logs_dir / "latest.log");
    std::size_t hidden = 0;
    // Counts every occurrence in the activity log, searching on from one past the last match.
    for (auto at = latest.find("Main window hidden to tray"); at != std::string::npos;
         at = latest.find("Main window hidden to tray", at + 1))
        ++hidden;
    EXPECT_EQ(hidden, 3u) << latest;
    // An exit code of none means the program is still running after three closes.
    EXPECT_EQ(app.run().exit_code(0ms), std::nullopt) << "still running";

    const Json items = Json::array({"Open Ravo", "Start Auto Renderer", "Stop Auto Renderer", "Quit"});
    // Each menu selection reports the full menu, so the item list is checked every time.
    ASSERT_EQ(steer.request({{"op", "tray_select"}, {"item", "Open Ravo"}})["ok"], true);
    EXPECT_EQ(steer.take(Steering::event("menu"))["items"], items);
    Json window;
    // The last window read is kept, so the EXPECT below shows what poll saw last.
    poll([&] { return (window = steer.request({{"op", "window"}})).value("visible", false); });
    EXPECT_EQ(window["visible"], true);

    // The watcher, seen through the snapshot's runtime.
    auto watcher_status = [&](std::uint64_t id) {
        // A snapshot without that path gives "", which never equals a status awaited below.
        return app.call(id, "get_app_state").value(Json::json_pointer("/value/runtime/watcherStatus"), "");
    };
    EXPECT_EQ(watcher_status(10), "stopped");
    steer.request({{"op", "tray_select"}, {"item", "Start Auto Renderer"}});
    EXPECT_EQ(steer.take(Steering::event("menu"))["items"], items);
    std::string status;
    std::uint64_t id = 11;
    // id++ gives each poll a fresh request id, so replies are never confused.
    poll([&] { return (status = watcher_status(id++)) == "running"; });
    EXPECT_EQ(status, "running");
    steer.request({{"op", "tray_select"}, {"item", "Stop Auto Renderer"}});
    EXPECT_EQ(steer.take(Steering::event("menu"))["items"], items);
    poll([&] { return (status = watcher_status(id++)) == "stopped"; });
    EXPECT_EQ(status, "stopped");

    steer.take(Steering::event("tray", {{"call", "add"}}));
    // The taskbar message must bring the tray icon back.
    ASSERT_EQ(steer.request({{"op", "taskbar_created"}})["ok"], true);
    const Json again = steer.take(Steering::event("tray", {{"call", "add"}}), 10s);
    EXPECT_EQ(again.value("tip", ""), "Ravo Desktop Client") << "the icon added again";

    steer.request({{"op", "tray_select"}, {"item", "Quit"}});
    // Quit from the tray ends the program with exit code 0 within 30 s.
    EXPECT_EQ(app.run().exit_code(30s), 0u);
    EXPECT_FALSE(steer.take(Steering::event("tray", {{"call", "delete"}}), 5s).empty()) << "the icon removed";
    EXPECT_TRUE(steer.all(Steering::event("wrong_thread")).empty());
}

TEST(WindowsApp, ClosesWhenCloseToTrayIsOff) {
    // With close-to-tray off, the close must end the program instead of hiding it.
    App app(false);
    ASSERT_NO_FATAL_FAILURE(app.wait_for_page());
    ASSERT_EQ(app.steer().request({{"op", "close"}})["ok"], true);
    EXPECT_EQ(app.run().exit_code(30s), 0u);
    // No tray "modify" event means no balloon was shown.
    EXPECT_TRUE(app.steer().all(Steering::event("tray", {{"call", "modify"}})).empty()) << "no balloon";
}

}  // namespace
}  // namespace ravo::test
