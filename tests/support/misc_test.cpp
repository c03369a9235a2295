#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/result.h"
#include "support/stop_signal.h"
#include "support/time.h"
#include "support/uuid.h"

namespace ravo {
namespace {

TEST(AppError, DisplayDebugAndJsonForms) {
    EXPECT_EQ((AppError{ErrorKind::process, ""}).display(), "process error: ");
    EXPECT_EQ((AppError{ErrorKind::config, "abc"}).display(), "configuration error: abc");
    EXPECT_EQ((AppError{ErrorKind::config, "abc"}).debug(), "Config(\"abc\")");
    EXPECT_EQ((AppError{ErrorKind::invalid_input, "a \"b\"\nc"}).to_json(), R"("invalid input: a \"b\"\nc")");
    EXPECT_EQ(io_error(2).display(), "I/O error: No such file or directory (os error 2)");
    const std::pair<ErrorKind, const char*> prefixes[] = {
        {ErrorKind::io, "I/O error: "}, {ErrorKind::http, "HTTP error: "}, {ErrorKind::json, "JSON error: "},
        {ErrorKind::url, "URL error: "}, {ErrorKind::zip, "ZIP error: "}, {ErrorKind::websocket, "WebSocket error: "},
        {ErrorKind::invalid_input, "invalid input: "}, {ErrorKind::auth, "authentication error: "},
        {ErrorKind::config, "configuration error: "}, {ErrorKind::binary, "binary error: "},
        {ErrorKind::process, "process error: "},
    };
    for (auto [kind, prefix] : prefixes) EXPECT_EQ((AppError{kind, "m"}).display(), std::string(prefix) + "m");
}

TEST(Time, Rfc3339Forms) {
    using namespace std::chrono;
    auto t = time::Clock::time_point(seconds(1741064767)) + milliseconds(999);
    EXPECT_EQ(time::rfc3339_seconds(t), "2025-03-04T05:06:07Z");  // fraction dropped, not rounded
    EXPECT_EQ(time::rfc3339_offset(t), "2025-03-04T05:06:07.999+00:00");
    EXPECT_EQ(time::rfc3339_offset(time::Clock::time_point(seconds(1741064767))), "2025-03-04T05:06:07+00:00");
    EXPECT_EQ(time::rfc3339_offset(time::Clock::time_point(seconds(1741064767)) + microseconds(120)),
              "2025-03-04T05:06:07.000120+00:00");
    EXPECT_EQ(time::now_rfc3339_seconds().size(), 20u);
}

TEST(Uuid, Version4Form) {
    std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto id = uuid::v4();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_EQ(uuid::v4_simple().size(), 32u);
}

TEST(StopSignal, FiringOrDroppingStops) {
    auto [sender, receiver] = StopSignal::make();
    int calls = 0;
    receiver.on_stop([&] { ++calls; });
    EXPECT_FALSE(receiver.stopped());
    sender.fire();
    sender.fire();
    EXPECT_TRUE(receiver.stopped());
    EXPECT_EQ(calls, 1);
    receiver.on_stop([&] { ++calls; });  // late registration runs at once
    EXPECT_EQ(calls, 2);

    auto pair = StopSignal::make();
    auto r2 = pair.second;
    { auto dropped = std::move(pair.first); }
    EXPECT_TRUE(r2.stopped());
}

}  // namespace
}  // namespace ravo
