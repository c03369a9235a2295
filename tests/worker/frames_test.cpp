// The worker socket's frame texts: URL derivation, the auth payload,
// refusals, events and the outgoing event frames.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "worker/frame_queue.h"
#include "worker/frames.h"

namespace ravo::worker {
namespace {

TEST(WorkerSocketUrl, DerivesTheSocketAddress) {
    struct Case {
        const char* api;
        const char* want;
    };
    const Case cases[] = {
        // the API prefix is cut and the socket path added
        {"https://api.example.com/api/v1", "wss://api.example.com/socket.io/?EIO=4&transport=websocket"},
        // a prefix before /api/v stays
        {"https://x.example/edge/api/v2/", "wss://x.example/edge/socket.io/?EIO=4&transport=websocket"},
        // no /api/v: the whole path, trailing slashes dropped
        {"https://x.example/base/", "wss://x.example/base/socket.io/?EIO=4&transport=websocket"},
        {"https://x.example", "wss://x.example/socket.io/?EIO=4&transport=websocket"},
        // plain ws for localhost keeps the port
        {"http://localhost:8080/api/v1", "ws://localhost:8080/socket.io/?EIO=4&transport=websocket"},
        {"http://127.0.0.1:9/api/v1", "ws://127.0.0.1:9/socket.io/?EIO=4&transport=websocket"},
        // the search is case-sensitive
        {"https://x.example/API/v1", "wss://x.example/API/v1/socket.io/?EIO=4&transport=websocket"},
        // the first occurrence decides
        {"https://x.example/x/api/version/api/v1", "wss://x.example/x/socket.io/?EIO=4&transport=websocket"},
        // an existing query is replaced, not kept
        {"https://x.example/api/v1?a=b", "wss://x.example/socket.io/?EIO=4&transport=websocket"},
    };
    for (const auto& c : cases) {
        auto url = worker_socket_url(c.api);
        ASSERT_TRUE(url.has_value()) << c.api << ": " << url.error().display();
        EXPECT_EQ(*url, c.want) << c.api;
    }
}

TEST(WorkerSocketUrl, RefusesUnsafeOrInvalidBases) {
    struct Case {
        const char* api;
        const char* want;
    };
    const Case cases[] = {
        // plain http to another host would send the worker token in clear
        {"http://example.com/api/v1", "invalid input: worker socket URL must use HTTPS unless it targets localhost"},
        {"http://[::1]:80/api/v1", "invalid input: worker socket URL must use HTTPS unless it targets localhost"},
        {"ftp://localhost/", "invalid input: worker socket URL must use HTTPS unless it targets localhost"},
        // the configured text is quoted as given
        {"not a url", "invalid input: invalid API URL: not a url"},
    };
    for (const auto& c : cases) {
        auto url = worker_socket_url(c.api);
        ASSERT_FALSE(url.has_value()) << c.api;
        EXPECT_EQ(url.error().display(), c.want);
    }
}

TEST(WorkerAuthPayload, NamesAndGpuFallBack) {
    struct Case {
        const char* name;
        const char* gpu;
        const char* want_name;
        const char* want_gpu;
    };
    const Case cases[] = {
        {"   ", "unknown", "Ravo Desktop", "Unknown"},              // blank name, "unknown" GPU
        {" My PC ", " UnKnOwN ", " My PC ", "Unknown"},              // name kept as stored
        {"PC", "  RTX 4090 ", "PC", "RTX 4090"},                     // GPU trimmed
        {"", "", "Ravo Desktop", "Unknown"},                          // both empty
    };
    for (const auto& c : cases) {
        state::AppConfig config;
        config.server_name = c.name;
        config.server_gpu = c.gpu;
        auto frame = namespace_connect_frame(worker_auth_payload(config, "tok"));
        std::string want = std::string("40/workers,{\"gpu\":\"") + c.want_gpu + "\",\"machineName\":\"" + c.want_name +
                           "\",\"os\":\"Windows x86_64\",\"protocolVersion\":2,\"token\":\"tok\"}";
        EXPECT_EQ(frame, want);
    }
}

TEST(NamespaceRejection, ReadsTheReason) {
    struct Case {
        const char* frame;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"44/workers,{\"message\":\"bad token\"}", "bad token"},          // the object's message
        {"44/workers,\"plain\"", "plain"},                                 // a string is the reason
        {"44/workers,12", "worker namespace rejected connection"},         // anything else: fixed text
        {"44/workers,{\"message\":3}", "worker namespace rejected connection"},
        {"44/workers, {\"message\":\"x\"} ", "x"},                        // white space around the value
        {"44/workers,not json", std::nullopt},                             // ignored, session goes on
        {"44/workers,", std::nullopt},                                     // nothing after the prefix
        {"44/workers", std::nullopt},                                      // too short
        {"44/other,{}", std::nullopt},                                     // another namespace
    };
    for (const auto& c : cases) EXPECT_EQ(parse_namespace_rejection(c.frame), c.want) << c.frame;
}

TEST(NamespaceEvent, ReadsNameAndPayload) {
    auto event = parse_namespace_event("42/workers,[\"job:cancel\",{\"jobId\":\"j\"},3]");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->first, "job:cancel");
    EXPECT_EQ(event->second, json::Value({{"jobId", "j"}}));

    auto bare = parse_namespace_event("42/workers,[\"job:assigned\"]");
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->second.is_null());  // no payload reads as null

    const char* ignored[] = {
        "42[\"job:assigned\",{}]",      // outside the namespace
        "42/workers,[]",                // empty array
        "42/workers,[1,2]",             // name not a string
        "42/workers,{\"a\":1}",         // not an array
        "42/workers,[\"x\"",            // cut off
    };
    for (const char* frame : ignored) EXPECT_FALSE(parse_namespace_event(frame)) << frame;
}

TEST(OpenPacket, GivesTheLongestSilence) {
    struct Case {
        const char* frame;
        std::optional<long> want_ms;
    };
    const Case cases[] = {
        {R"(0{"sid":"s","upgrades":[],"pingInterval":25000,"pingTimeout":20000,"maxPayload":1000000})", 45000},
        {R"(0{"pingTimeout":0,"pingInterval":0})", 0},
        // either number missing, negative, fractional or text: no limit
        {R"(0{"sid":"s","pingInterval":25000})", std::nullopt},
        {R"(0{"pingInterval":-1,"pingTimeout":5})", std::nullopt},
        {R"(0{"pingInterval":1.5,"pingTimeout":5})", std::nullopt},
        {R"(0{"pingInterval":"25000","pingTimeout":5})", std::nullopt},
        // more than a day each is not believed
        {R"(0{"pingInterval":86400001,"pingTimeout":5})", std::nullopt},
        // not an open packet, or not JSON after it
        {R"(40{"pingInterval":1,"pingTimeout":1})", std::nullopt},
        {"0again", std::nullopt},
    };
    for (const auto& c : cases) {
        auto limit = parse_silence_limit(c.frame);
        ASSERT_EQ(limit.has_value(), c.want_ms.has_value()) << c.frame;
        if (limit) {
            EXPECT_EQ(limit->count(), *c.want_ms) << c.frame;
        }
    }
}

TEST(NamespaceDisconnect, IsTheServiceEndingTheSession) {
    for (const char* frame : {"41/workers,", "41/workers"}) EXPECT_TRUE(is_namespace_disconnect(frame)) << frame;
    // another namespace, the main one, or something after the comma
    for (const char* frame : {"41/other,", "41", "41/workersX", "41/workers,{}", "40/workers,"})
        EXPECT_FALSE(is_namespace_disconnect(frame)) << frame;
}

std::optional<std::string> pop_text(FrameQueue& queue) {
    auto frame = queue.pop();
    if (!frame) return std::nullopt;
    return frame->text;
}

TEST(EventFrames, AreCompactWithSortedKeys) {
    auto queue = std::make_shared<FrameQueue>();
    SessionOutbox outbox(queue);
    ASSERT_TRUE(emit_worker_ready(outbox));
    ASSERT_TRUE(emit_worker_error(outbox, "j1", " a1 ", ""));
    ASSERT_TRUE(outbox.send(
        "worker:progress",
        R"({"progress":5,"phase":"cli_render","jobId":"j1","currentStep":"Renderizando: 5%","attemptId":"a"})"));
    // a payload that is not JSON is refused, not silently dropped
    EXPECT_FALSE(outbox.send("worker:progress", "{not json"));
    EXPECT_EQ(pop_text(*queue), "42/workers,[\"worker:ready\"]");
    // an empty error stays an empty string; the attempt id keeps its spaces
    EXPECT_EQ(pop_text(*queue), "42/workers,[\"worker:error\",{\"attemptId\":\" a1 \",\"error\":\"\",\"jobId\":\"j1\"}]");
    EXPECT_EQ(pop_text(*queue), "42/workers,[\"worker:progress\",{\"attemptId\":\"a\",\"currentStep\":\"Renderizando: "
                            "5%\",\"jobId\":\"j1\",\"phase\":\"cli_render\",\"progress\":5}]");
    EXPECT_FALSE(queue->pop());
}

TEST(EventFrames, ClosedQueueRefusesEveryFrame) {
    auto queue = std::make_shared<FrameQueue>();
    SessionOutbox outbox(queue);
    ASSERT_TRUE(outbox.send_frame("3"));
    queue->close();
    EXPECT_TRUE(outbox.is_closed());
    auto refused = emit_worker_ready(outbox);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "process error: worker socket writer is closed");
    EXPECT_FALSE(queue->pop());  // frames still queued are dropped with it
}

// A delivered event hears exactly once whether it was written: success only
// from the write loop's report; a frame dropped by the close, refused by a
// closed queue or left in a queue that goes away was never written.
TEST(EventFrames, DeliveredEventsHearWhetherTheyWereWritten) {
    std::vector<std::string> heard;
    auto note = [&heard](const char* name) {
        return [&heard, name](Result<void> written) {
            heard.push_back(std::string(name) + (written ? ": written" : ": " + written.error().display()));
        };
    };
    auto queue = std::make_shared<FrameQueue>();
    SessionOutbox outbox(queue);
    outbox.deliver("worker:complete", R"({"jobId":"a"})", note("written"));
    outbox.deliver("worker:error", R"({"jobId":"b"})", note("dropped"));
    outbox.deliver("worker:error", "{not json", note("not json"));
    auto frame = queue->pop();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->text, R"(42/workers,["worker:complete",{"jobId":"a"}])");
    EXPECT_TRUE(heard.empty() || heard.back().starts_with("not json")) << "nothing counts as written when queued";
    frame->notice.report({});
    frame.reset();
    queue->close();
    outbox.deliver("worker:complete", "", note("refused"));
    {
        auto other = std::make_shared<FrameQueue>();
        SessionOutbox left(other);
        left.deliver("worker:complete", "", note("left"));
    }
    const std::string closed = ": process error: worker socket writer is closed";
    ASSERT_EQ(heard.size(), 5u);
    EXPECT_TRUE(heard[0].starts_with("not json: JSON error")) << heard[0];
    EXPECT_EQ(std::vector<std::string>(heard.begin() + 1, heard.end()),
              (std::vector<std::string>{"written: written", "dropped" + closed, "refused" + closed, "left" + closed}));
}

}  // namespace
}  // namespace ravo::worker
