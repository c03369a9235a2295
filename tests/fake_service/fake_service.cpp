/*
 * Starts the Node fake API server for a test, learns its port from the first line the server
 * prints, and drives it with plain HTTP control calls. Routes and recorded requests all go through
 * control, which calls /__control/... and throws unless the reply has status 200. Tests give API
 * paths without the prefix: /api/v1 is added both when a route is posted and when recorded
 * requests are filtered.
 */
#include "fake_service.h"

#include <stdexcept>

namespace ravo::test {

FakeService::FakeService() : program_(std::make_unique<NodeProgram>("fake_service/server.js")) {
    // The first line is {"port": N}.
    const std::string& line = program_->first_line();
    // The non-throwing parse (third argument false) gives a discarded value on bad input, so the
    // empty first line of a program that never started ends in the same error.
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_discarded() || !parsed.contains("port")) {
        // The program is stopped before throwing, because the destructor does not run for an
        // object whose constructor threw.
        stop();
        throw std::runtime_error("fake service: no port announced: " + line);
    }
    port_ = parsed["port"].get<std::uint16_t>();
}

FakeService::~FakeService() { stop(); }

void FakeService::stop() { program_->stop(); }

std::string FakeService::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string FakeService::api_url() const { return origin() + "/api/v1"; }

nlohmann::json FakeService::control(std::string_view method, std::string_view path, const std::string& body) const {
    auto reply = raw_http(port_, method, path, body);
    if (reply.status != 200) throw std::runtime_error("fake service control failed: " + reply.body);
    // The body of a 200 reply must be JSON; otherwise parse throws.
    return nlohmann::json::parse(reply.body);
}

nlohmann::json FakeService::answer(int status, nlohmann::json body) { return {{"status", status}, {"json", std::move(body)}}; }

void FakeService::route(std::string method, std::string path, nlohmann::json responses) {
    // A single response is wrapped in an array, so answer(200, body) can be passed on its own.
    if (!responses.is_array()) responses = nlohmann::json::array({responses});
    nlohmann::json route = {{"method", std::move(method)}, {"path", "/api/v1" + path}, {"responses", responses}};
    control("POST", "/__control/routes", route.dump());
}

// Replaces the whole route list with an empty one.
void FakeService::clear_routes() { control("PUT", "/__control/routes", "[]"); }

nlohmann::json FakeService::requests() const { return control("GET", "/__control/requests", ""); }

std::vector<nlohmann::json> FakeService::requests_to(std::string_view method, std::string_view path) const {
    std::vector<nlohmann::json> out;
    for (auto& request : requests())
        if (request["method"] == method && request["path"] == "/api/v1" + std::string(path)) out.push_back(request);
    return out;
}

void FakeService::clear_requests() { control("DELETE", "/__control/requests", ""); }

}  // namespace ravo::test
