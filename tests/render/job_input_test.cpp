// A job's inputs: downloads under their size budgets against the fake
// service and a raw loopback peer, and transfer addresses kept out of what
// stays on this PC.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_service.h"
#include "render/job_execution.h"
#include "render/job_transfer.h"
#include "test_app.h"
#include "test_support/file_contents.h"

namespace ravo::render {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::FakeService;
using test::TestApp;

// Each case downloads into the same file, so it must not be there when the next case runs. A
// success removes it, and a refusal is expected to leave none behind.
TEST(JobInputDownload, BudgetAndEmptyBody) {
    FakeService service;
    TestApp app;
    // The content-length header announces the size up front. With a limit of 9, the refusal names
    // 10 > 9 and no file is expected on disk.
    service.route("GET", "/ten", json::array({{{"status", 200},
                                                {"text", "0123456789"},
                                                {"headers", {{"content-length", "10"}}}}}));
    service.route("GET", "/empty", json::array({{{"status", 200}, {"text", ""}}}));
    // The stop signal is never raised; only its second member is handed to the download.
    auto never = StopSignal::make();
    const fs::path file = app.root() / "in.bin";
    struct Case {
        const char* why;
        std::string path;
        std::uint64_t limit;
        TransferBudget budget;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"length equal to the limit", "ten", 10, {}, "ok"},
        {"limit - 1 refuses the announced length", "ten", 9, {},
         "invalid input: transfer exceeds file size limit (10 > 9 bytes)"},
        {"the job total counts finished inputs", "ten", 100, {95, 104},
         "invalid input: transfer exceeds total job size limit (105 > 104 bytes)"},
        {"an empty body", "empty", 100, {}, "invalid input: downloaded file is empty"},
        {"plain http elsewhere", "http://transfer.invalid/x", 100, {},
         "invalid input: only HTTPS URLs are allowed for worker transfers: http://transfer.invalid/x"},
    };
    // Cases are taken by value, so each download charges a copy of its case's budget. In the {95,
    // 104} case, 95 bytes are already used against a job total of 104, and 95 + 10 = 105 trips the
    // total.
    for (auto c : cases) {
        auto got = app.run(download_job_input(app.app(), c.path, file, service.api_url(), c.limit, c.budget,
                                              never.second));
        EXPECT_EQ(got ? std::string("ok") : got.error().display(), c.expected) << c.why;
        if (got) {
            // An "ok" case starts from an empty budget, so exactly the ten body bytes are charged.
            EXPECT_EQ(c.budget.used_bytes, 10u) << c.why;
            fs::remove(file);
        } else {
            EXPECT_FALSE(fs::exists(file)) << c.why << ": refused before the file exists";
        }
    }
    // The empty body was fetched before it was refused, yet the loop's per-case check already
    // demanded that no file remain.
    EXPECT_FALSE(fs::exists(file)) << "the empty download is removed";
}

TEST(JobInputDownload, FinalStatusRedirectsAndChunkedBodies) {
    FakeService service;
    TestApp app;
    // A status line curl reads as final that Node's server cannot send.
    test::RawPeer switching("HTTP/1.1 101 Switching Protocols\r\nContent-Length: 5\r\n\r\nhello");
    // The raw peer is plain http on loopback, so the address passes the scheme rule and the
    // request reaches the peer.
    const std::string switching_url = "http://127.0.0.1:" + std::to_string(switching.port()) + "/x";
    service.route("GET", "/not-modified", json::array({{{"status", 304}}}));
    service.route("GET", "/multiple", json::array({{{"status", 300}, {"text", "choices"}}}));
    // The Location header points to plain http on another host, so the hop must be refused as an
    // error before anything is fetched there.
    service.route("GET", "/leave", json::array({{{"status", 302}, {"headers", {{"location", "http://transfer.invalid/x"}}}}}));
    // This Location is a path on the service itself, so following it lands on /ten and yields the
    // same ten bytes.
    service.route("GET", "/stay", json::array({{{"status", 302}, {"headers", {{"location", "/api/v1/ten"}}}}}));
    service.route("GET", "/ten", json::array({{{"status", 200}, {"text", "0123456789"}}}));
    // A chunked body announces no length up front. The 9-byte limit must therefore be enforced on
    // the bytes as they arrive.
    service.route("GET", "/chunked", json::array({{{"status", 200},
                                                   {"text", "0123456789"},
                                                   {"headers", {{"transfer-encoding", "chunked"}}}}}));
    auto never = StopSignal::make();
    const fs::path file = app.root() / "in.bin";
    const std::string api = service.api_url();
    struct Case {
        const char* why;
        std::string address;
        std::uint64_t limit;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"a final 1xx is no success", switching_url, 100,
         "HTTP error: HTTP status informational (101 Switching Protocols) for url (" + switching_url + ")"},
        {"a final 304 is no success", "not-modified", 100,
         "HTTP error: HTTP status redirection (304 Not Modified) for url (" + api + "/not-modified)"},
        {"a 300 without a Location is no success", "multiple", 100,
         "HTTP error: HTTP status redirection (300 Multiple Choices) for url (" + api + "/multiple)"},
        {"a hop to plain http elsewhere is refused before it is followed", "leave", 100,
         "HTTP error: error following redirect for url (" + api +
             "/leave): only HTTPS URLs are allowed for worker transfers: http://transfer.invalid/x"},
        {"a hop that keeps to the rule is followed", "stay", 100, "ok"},
        {"a chunked body over the limit", "chunked", 9, "invalid input: transfer exceeds file size limit (10 > 9 bytes)"},
        {"a chunked body at the limit", "chunked", 10, "ok"},
    };
    for (const auto& c : cases) {
        // Each case starts with a fresh, empty budget, so only the per-file limit can refuse here.
        TransferBudget budget;
        auto got = app.run(download_job_input(app.app(), c.address, file, api, c.limit, budget, never.second));
        EXPECT_EQ(got ? std::string("ok") : got.error().display(), c.expected) << c.why;
        if (got) {
            EXPECT_EQ(test::read_file(file), "0123456789") << c.why;
        }
        // This overload of remove reports through the error code instead of throwing, so the cases
        // where no file was written pass quietly.
        std::error_code ec;
        fs::remove(file, ec);
    }
    // The fake service must never be asked for /x, the path named both by the refused hop and by
    // the raw peer's address.
    EXPECT_TRUE(service.requests_to("GET", "/x").empty());
}

TEST(TransferUrls, Redaction) {
    struct Case {
        const char* why;
        std::string text;
        std::string expected;
    };
    // Query strings and fragments are cut from every http or https address in the text. A
    // parenthesis inside an address stays, and so does the one that closes a bracketed address.
    const Case cases[] = {
        {"query and fragment go, the closing parenthesis stays",
         "x for url (https://h/p?X-Amz-Signature=1#f)", "x for url (https://h/p)"},
        {"every address in the text", "http://a/x?q=1 and https://b/y?z", "http://a/x and https://b/y"},
        {"an address without a query is kept", "see https://h/p.", "see https://h/p."},
        {"text without addresses is kept", "invalid input: job missing id", "invalid input: job missing id"},
        {"a parenthesis that is part of the address", "at https://h/a(b)?s=1", "at https://h/a(b)"},
        {"the words after a bracketed address stay",
         "error sending request for url (https://h/p?X-Amz-Signature=1): Couldn't connect",
         "error sending request for url (https://h/p): Couldn't connect"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_transfer_urls(c.text), c.expected) << c.why;
}

}  // namespace
}  // namespace ravo::render
