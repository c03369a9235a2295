#pragma once

// The test's end of the line to the WebView2 stand-in (standin.cpp): a
// listener on 127.0.0.1 whose port the program under test gets in
// RAVO_WEBVIEW2_STANDIN_PORT; the stand-in connects when the program
// creates its WebView2 environment. One JSON object per line each way:
// commands ({"op": ...}) and their replies ({"re": op, ...}) in order, and
// events ({"event": ...}) that the stand-in sends unasked.

#include <winsock2.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace ravo::test {

class Steering {
public:
    using Json = nlohmann::json;
    using Match = std::function<bool(const Json&)>;

    Steering();
    ~Steering();
    Steering(const Steering&) = delete;
    Steering& operator=(const Steering&) = delete;

    std::uint16_t port() const { return port_; }

    // Waits for the stand-in to connect; false when it did not in time.
    bool connected(std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Sends one command and waits for its reply; {"error": ...} when none
    // came in time or the line went down.
    Json request(const Json& command, std::chrono::milliseconds limit = std::chrono::seconds(20));

    // The first event not taken yet that `match` accepts, taken; waits for
    // it up to `limit`. An empty object when none came.
    Json take(const Match& match, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Every event so far that `match` accepts, taken or not.
    std::vector<Json> all(const Match& match);
    // Whether the stand-in closed its end (the program ended).
    bool closed(std::chrono::milliseconds limit = std::chrono::milliseconds(0));

    // Matchers: an event by name, and by name and fields of equal value.
    static Match event(std::string name, Json fields = Json::object());
    // The body of a "fetch" reply (its "body_base64" decoded).
    static std::string body(const Json& fetched);

private:
    struct Event {
        Json message;
        bool taken = false;
    };
    void read();
    bool send_line(const std::string& line);

    SOCKET listener_ = INVALID_SOCKET;
    SOCKET peer_ = INVALID_SOCKET;
    std::uint16_t port_ = 0;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    std::vector<Json> replies_;
    bool accepted_ = false;
    bool ended_ = false;
};

}  // namespace ravo::test
