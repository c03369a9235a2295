// The WebView2 stand-in against a host of known behaviour (host.cpp): what
// the host does reaches the test as events, and each steering command plays
// its part of the runtime, so the application's tests can trust both.

#include <gtest/gtest.h>

#include "support/files.h"
#include "standin_run.h"

namespace ravo::test {
namespace {

using Json = Steering::Json;

// run is declared before steer because steer is bound to run.steering() during construction. The
// single argument is the data folder, whose name has a space and a non-ASCII character, so the
// environment event shows whether the path arrives unchanged.
struct Host {
    Host() : run("windows_standin_host.exe", {files::path_text(run_data())}) {}
    // Static, so the constructor and the check on userDataFolder build the same path.
    static std::filesystem::path run_data() { return std::filesystem::temp_directory_path() / L"host \u65e5 data"; }
    StandinRun run;
    Steering& steer = run.steering();
};

TEST(WebView2Standin, ReportsTheHostAndPlaysThePage) {
    Host host;
    ASSERT_TRUE(host.run.started());
    ASSERT_TRUE(host.steer.connected());

    const Json environment = host.steer.take(Steering::event("environment"));
    EXPECT_EQ(environment.value("userDataFolder", ""), files::path_text(Host::run_data()));
    // Both hooked functions must be reported true; a missing or false entry makes the object
    // unequal.
    EXPECT_EQ(environment["hooked"], (Json{{"Shell_NotifyIconW", true}, {"TrackPopupMenuEx", true}}));
    // The icon was added before the environment existed: kept until the
    // line was up, in order.
    const Json added = host.steer.take(Steering::event("tray", {{"call", "add"}}));
    EXPECT_EQ(added.value("tip", ""), "Host tip");
    EXPECT_EQ(added["id"], 7);
    EXPECT_TRUE(added.value("has_icon", false));
    // Masks the flags, so other bits set alongside NIF_SHOWTIP do not matter.
    EXPECT_EQ(added.value("flags", 0) & NIF_SHOWTIP, NIF_SHOWTIP);
    EXPECT_EQ(host.steer.take(Steering::event("tray", {{"call", "setversion"}})).value("version", 0), 4);
    // take() returns an empty object on time-out, so a non-empty one means the controller event
    // came.
    EXPECT_FALSE(host.steer.take(Steering::event("controller")).empty());
    EXPECT_EQ(host.steer.take(Steering::event("script")).value("text", ""), "/* host relay */");
    EXPECT_EQ(host.steer.take(Steering::event("navigate")).value("uri", ""), "http://host.test/page");
    EXPECT_EQ(host.steer.request({{"op", "source"}}).value("source", ""), "http://host.test/page");

    const Json settings = host.steer.request({{"op", "settings"}});
    EXPECT_EQ(settings["IsScriptEnabled"], true);
    EXPECT_EQ(settings["AreDevToolsEnabled"], false);
    EXPECT_EQ(settings["IsZoomControlEnabled"], false);
    EXPECT_TRUE(settings["AreHostObjectsAllowed"].is_null()) << "never put";

    const Json page = host.steer.request({{"op", "fetch"}, {"uri", "http://host.test/page"}});
    EXPECT_EQ(page["status"], 200);
    EXPECT_EQ(page["reason"], "OK");
    EXPECT_EQ(page["headers"], (Json{{"Content-Type", "text/plain; charset=utf-8"}, {"X-Host", "one"}}));
    EXPECT_EQ(Steering::body(page), "hello \xe6\x97\xa5");
    const Json missing = host.steer.request({{"op", "fetch"}, {"uri", "http://host.test/nothing"}});
    EXPECT_EQ(missing["status"], 404);
    // body() gives an empty string when body_base64 is absent or empty.
    EXPECT_EQ(Steering::body(missing), "");
    EXPECT_EQ(host.steer.request({{"op", "fetch"}, {"uri", "http://other.test/page"}})["unhandled"], true)
        << "outside the filter";

    // A user-started navigation to another origin is cancelled, and the next line checks that the
    // source did not move.
    EXPECT_EQ(host.steer.request({{"op", "navigate"}, {"uri", "https://other.test/"}, {"user", true}})["cancelled"], true);
    EXPECT_EQ(host.steer.request({{"op", "source"}}).value("source", ""), "http://host.test/page");
    // Without the user flag, a navigation within the host's origin goes through and changes the
    // source.
    EXPECT_EQ(host.steer.request({{"op", "navigate"}, {"uri", "http://host.test/two"}})["cancelled"], false);
    EXPECT_EQ(host.steer.request({{"op", "source"}}).value("source", ""), "http://host.test/two");
    EXPECT_EQ(host.steer.request({{"op", "new_window"}, {"uri", "https://other.test/"}, {"user", true}})["handled"], true);

    // A message from elsewhere goes unanswered; the one after it is echoed.
    host.steer.request({{"op", "post"}, {"text", "foreign"}, {"source", "https://other.test/"}});
    host.steer.request({{"op", "post"}, {"json", {{"not", "a string"}}}});
    EXPECT_EQ(host.steer.request({{"op", "post"}, {"text", "hi \u00fc"}})["ok"], true);
    EXPECT_EQ(host.steer.take(Steering::event("message")).value("text", ""), "echo:hi \u00fc");
    EXPECT_EQ(host.steer.all(Steering::event("message")).size(), 1u);

    const Json window = host.steer.request({{"op", "window"}});
    EXPECT_EQ(window["title"], "Host \u65e5");
    EXPECT_EQ(window["visible"], true);
    EXPECT_EQ(window["has_icon"], true);
    EXPECT_EQ(window["min_track"], Json::array({300, 200}));
    // The web view fills the window's whole client area.
    EXPECT_EQ(window["webview_bounds"], window["client"]);
}

// Each host sits in its own block, so its destructor ends the program and its steering line before
// the next one starts.
TEST(WebView2Standin, PlaysTheTrayAndTheWindowsClose) {
    {
        Host host;
        ASSERT_TRUE(host.steer.connected());
        // Waits for the controller before steering, as the first test does, so the commands reach
        // a host whose web view is up.
        ASSERT_FALSE(host.steer.take(Steering::event("controller")).empty());
        EXPECT_EQ(host.steer.request({{"op", "tray_select"}, {"item", "Open"}})["ok"], true);
        EXPECT_EQ(host.steer.take(Steering::event("menu"))["items"], Json::array({"Open", "Quit"}));
        const Json balloon = host.steer.take(Steering::event("tray", {{"call", "modify"}}));
        EXPECT_EQ(balloon.value("info_title", ""), "Opened");
        EXPECT_EQ(balloon.value("info", ""), "From the menu");

        host.steer.take(Steering::event("tray", {{"call", "add"}}));
        EXPECT_EQ(host.steer.request({{"op", "taskbar_created"}})["ok"], true);
        EXPECT_FALSE(host.steer.take(Steering::event("tray", {{"call", "add"}}), std::chrono::seconds(5)).empty())
            << "added again";

        host.steer.request({{"op", "tray_select"}, {"item", "Quit"}});
        EXPECT_FALSE(host.steer.take(Steering::event("tray", {{"call", "delete"}})).empty());
        // Quitting from the tray menu ends the program with code 3, within exit_code's default
        // wait of 20 seconds.
        EXPECT_EQ(host.run.exit_code(), 3u);
        EXPECT_TRUE(host.steer.closed(std::chrono::seconds(5)));
    }
    {
        Host host;
        ASSERT_TRUE(host.steer.connected());
        ASSERT_FALSE(host.steer.take(Steering::event("controller")).empty());
        // Closing the window instead ends it with code 0.
        EXPECT_EQ(host.steer.request({{"op", "close"}})["ok"], true);
        EXPECT_EQ(host.run.exit_code(), 0u);
    }
}

}  // namespace
}  // namespace ravo::test
