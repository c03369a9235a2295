#include "steering.h"

#include <ws2tcpip.h>
#include <wincrypt.h>

#include <cstdlib>

namespace ravo::test {

// The address is zeroed apart from family and loopback, so the port is 0 and the system picks a
// free one; getsockname reads it back into port_. Any failure aborts, since no test can run
// without the line.
Steering::Steering() {
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) std::abort();
    listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    int length = sizeof(address);
    if (listener_ == INVALID_SOCKET || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 1) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        std::abort();
    port_ = ::ntohs(address.sin_port);
    // Started last, once listener_ and port_ are set, because read() uses listener_ at once.
    reader_ = std::thread([this] { read(); });
}

Steering::~Steering() {
    // Closing both ends wakes the reader, in accept or in recv.
    {
        std::lock_guard lock(mutex_);
        ::closesocket(listener_);
        listener_ = INVALID_SOCKET;
        // Only shut down here, not closed, so the reader's recv returns while the handle stays
        // valid; it is closed after the join.
        if (peer_ != INVALID_SOCKET) ::shutdown(peer_, SD_BOTH);
    }
    reader_.join();
    if (peer_ != INVALID_SOCKET) ::closesocket(peer_);
    ::WSACleanup();
}

void Steering::read() {
    const SOCKET peer = ::accept(listener_, nullptr, nullptr);
    {
        std::lock_guard lock(mutex_);
        // An invalid listener_ means the destructor has already run its locked part, so a late
        // connection is closed and peer_ stays invalid.
        if (peer != INVALID_SOCKET && listener_ == INVALID_SOCKET) {
            ::closesocket(peer);  // the test is already over
        } else if (peer != INVALID_SOCKET) {
            peer_ = peer;
            accepted_ = true;
        }
        // Setting ended_ when no peer came lets connected(), request() and take() stop waiting
        // early.
        if (peer_ == INVALID_SOCKET) ended_ = true;
    }
    changed_.notify_all();
    if (peer == INVALID_SOCKET || peer_ == INVALID_SOCKET) return;
    std::string pending;
    char buffer[65536];
    for (;;) {
        const int got = ::recv(peer_, buffer, sizeof(buffer), 0);
        if (got <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(got));
        std::size_t end;
        // For pending `{"a":1}\n{"b"`, the first object is parsed and erased, and `{"b"` is kept
        // until a later recv brings its newline.
        while ((end = pending.find('\n')) != std::string::npos) {
            // With exceptions off, bad JSON yields a discarded value; it is not an object, so it
            // lands among the events, where event() matchers reject it.
            Json message = Json::parse(pending.substr(0, end), nullptr, false);
            pending.erase(0, end + 1);
            std::lock_guard lock(mutex_);
            if (message.is_object() && message.contains("re"))
                replies_.push_back(std::move(message));
            else
                events_.push_back({std::move(message)});
        }
        changed_.notify_all();
    }
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    changed_.notify_all();
}

bool Steering::connected(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return accepted_ || ended_; });
    return accepted_;
}

bool Steering::send_line(const std::string& line) {
    std::size_t done = 0;
    while (done < line.size()) {
        const int sent = ::send(peer_, line.data() + done, static_cast<int>(line.size() - done), 0);
        if (sent <= 0) return false;
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

Steering::Json Steering::request(const Json& command, std::chrono::milliseconds limit) {
    if (!connected(limit)) return {{"error", "the stand-in never connected"}};
    std::size_t before;
    {
        std::lock_guard lock(mutex_);
        // Counted before sending, so a reply that comes before the wait starts is still seen as
        // new.
        before = replies_.size();
    }
    // One command in flight at a time: its reply is the next one.
    if (!send_line(command.dump() + "\n")) return {{"error", "the line to the stand-in is down"}};
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return replies_.size() > before || ended_; }) ||
        replies_.size() <= before)
        return {{"error", "no reply to " + command.dump()}};
    // Replies are never removed, so index `before` is still the first reply that came after this
    // command.
    return replies_[before];
}

Steering::Json Steering::take(const Match& match, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    Json found = Json::object();
    // Events are marked taken inside the predicate, under the lock, so each event goes to one
    // take() only, and the earliest match is chosen.
    changed_.wait_for(lock, limit, [&] {
        for (auto& event : events_) {
            if (event.taken || !match(event.message)) continue;
            event.taken = true;
            found = event.message;
            return true;
        }
        return ended_;
    });
    // An event that came with the end of the line still counts.
    if (found.empty()) {
        for (auto& event : events_) {
            if (event.taken || !match(event.message)) continue;
            event.taken = true;
            return event.message;
        }
    }
    return found;
}

// Events are left unmarked, so this can count ones that take() has already returned.
std::vector<Steering::Json> Steering::all(const Match& match) {
    std::lock_guard lock(mutex_);
    std::vector<Json> found;
    for (const auto& event : events_)
        if (match(event.message)) found.push_back(event.message);
    return found;
}

bool Steering::closed(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // accepted_ is required too, so a line that never connected does not count as closed; with the
    // default limit of 0 the state is checked once.
    return changed_.wait_for(lock, limit, [&] { return ended_ && accepted_; });
}

// For event("tray", {{"call", "add"}}), {"event": "tray", "call": "add", "id": 7} matches, while
// "call": "modify" or a missing "call" does not; empty fields match on the name alone.
Steering::Match Steering::event(std::string name, Json fields) {
    return [name = std::move(name), fields = std::move(fields)](const Json& message) {
        if (!message.is_object() || message.value("event", "") != name) return false;
        for (const auto& [key, value] : fields.items())
            if (!message.contains(key) || message[key] != value) return false;
        return true;
    };
}

std::string Steering::body(const Json& fetched) {
    const std::string text = fetched.value("body_base64", "");
    if (text.empty()) return {};
    DWORD length = 0;
    // The first call, with no buffer, only reports the length needed; the second call decodes into
    // it.
    if (!::CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, nullptr, &length,
                                nullptr, nullptr))
        return "(not Base64)";
    std::string bytes(length, '\0');
    ::CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                           reinterpret_cast<BYTE*>(bytes.data()), &length, nullptr, nullptr);
    // The decoded length can be smaller than the first estimate, so it is trimmed to what was
    // written.
    bytes.resize(length);
    return bytes;
}

}  // namespace ravo::test
