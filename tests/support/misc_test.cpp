/*
 * Tests for the support library's small pieces: I/O error codes and their texts, Windows reserved
 * names, the display forms of AppError, RFC 3339 times, version-4 UUIDs and stop signals. Each
 * expected OS error text comes from test::os_error_text, which is given both the POSIX and the
 * Win32 code and keeps the one for the OS being built. Each test stands alone, and only the
 * ENOTDIR case touches the disk, in a temporary folder.
 */
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/result.h"
#include "support/stop_signal.h"
#include "support/time.h"
#include "support/uuid.h"
#include "support/windows_names.h"
#include "test_support/os_errors.h"
#include "test_support/temp_dir.h"

namespace ravo {
namespace {

// Each OS's own text and code: an errno on Linux, a Win32 error on Windows,
// where errno 17 and Win32 error 17 are different failures.
TEST(AppError, ErrorCodesOfEachCategory) {
    // One table row: a label printed on failure, the error code to convert, and the text io_error
    // must carry.
    struct Case {
        const char* name;
        std::error_code code;
        std::string want;
    };
    const Case cases[] = {
        {"errno", std::error_code(EEXIST, std::generic_category()), test::os_error_text(EEXIST, 183)},
        {"system code", std::error_code(17, std::system_category()), test::os_error_text(17, 17)},
        {"errno from errc", std::make_error_code(std::errc::no_such_file_or_directory), test::os_error_text(ENOENT, 2)},
    };
    // The case's name is streamed after the assertion, so a failing row says which category broke.
    for (const Case& c : cases) EXPECT_EQ(io_error(c.code), (AppError{ErrorKind::io, c.want})) << c.name;
#ifdef _WIN32
    // an errno without a Win32 counterpart says what it is
    EXPECT_EQ(io_error_text(ECHILD), "No child processes (errno 10)");
    EXPECT_EQ(io_error_text(EEXIST), platform::windows::os_error_text(183));  // ERROR_ALREADY_EXISTS
#endif
    // a failure of the standard library's file system calls (ENOTDIR, on
    // Windows ERROR_DIRECTORY, not its Win32 error 20 ERROR_BAD_UNIT)
    test::TempDir dir;
    // A regular file is planted where a folder is then asked for, so create_dirs must fail because
    // a path part is not a folder.
    ASSERT_TRUE(files::write_atomic(dir.path() / "file", "x"));
    auto made = files::create_dirs(dir.path() / "file");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), (AppError{ErrorKind::io, test::os_error_text(ENOTDIR, 267)}));
}

// A trailing dot or space counts as reserved, and device names count even with an extension;
// longer names such as CONSOLE or COM10 do not.
TEST(WindowsNames, Reserved) {
    struct Case {
        std::string_view name;
        bool reserved;
    };
    const Case cases[] = {
        {"CON", true}, {"con", true}, {"Nul.txt", true}, {"aux.tar.gz", true}, {"PRN ", true}, {"COM1", true},
        {"lpt9", true}, {"COM0", true}, {"COM\xC2\xB9", true}, {"name.", true}, {"name ", true}, {"CON .x", true},
        {"", false}, {"CONSOLE", false}, {"COM10", false}, {"LPT", false}, {"xnul", false}, {"CON_", false},
        {"nul_txt", false}, {".con", false},
    };
    for (const Case& c : cases) EXPECT_EQ(windows_names::reserved(c.name), c.reserved) << c.name;
}

// The display form prefixes the kind's wording to the message even when the message is empty, and
// the JSON form is one quoted string with its quotes and newline escaped.
TEST(AppError, DisplayDebugAndJsonForms) {
    EXPECT_EQ((AppError{ErrorKind::process, ""}).display(), "process error: ");
    EXPECT_EQ((AppError{ErrorKind::config, "abc"}).display(), "configuration error: abc");
    EXPECT_EQ((AppError{ErrorKind::config, "abc"}).debug(), "Config(\"abc\")");
    EXPECT_EQ((AppError{ErrorKind::invalid_input, "a \"b\"\nc"}).to_json(), R"("invalid input: a \"b\"\nc")");
    EXPECT_EQ(io_error(ENOENT).display(), "I/O error: " + test::os_error_text(ENOENT, 2));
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
    // The same second with 999 ms added: the seconds form drops it, while the offset form keeps
    // three digits, as against six for the 120 µs case below.
    auto t = time::Clock::time_point(seconds(1741064767)) + milliseconds(999);
    EXPECT_EQ(time::rfc3339_seconds(t), "2025-03-04T05:06:07Z");  // fraction dropped, not rounded
    EXPECT_EQ(time::rfc3339_offset(t), "2025-03-04T05:06:07.999+00:00");
    EXPECT_EQ(time::rfc3339_offset(time::Clock::time_point(seconds(1741064767))), "2025-03-04T05:06:07+00:00");
    EXPECT_EQ(time::rfc3339_offset(time::Clock::time_point(seconds(1741064767)) + microseconds(120)),
              "2025-03-04T05:06:07.000120+00:00");
    // Twenty characters: ten for the date, the T, eight for the time and the Z.
    EXPECT_EQ(time::now_rfc3339_seconds().size(), 20u);
}

TEST(Uuid, Version4Form) {
    // The 4 fixes the version digit, and the first digit of the fourth group must be 8, 9, a or b.
    std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto id = uuid::v4();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    // Two hundred ids in a set of two hundred means no id was repeated.
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_EQ(uuid::v4_simple().size(), 32u);
}

TEST(StopSignal, FiringOrDroppingStops) {
    // The sender and receiver come as a pair sharing one signal.
    auto [sender, receiver] = StopSignal::make();
    int calls = 0;
    receiver.on_stop([&] { ++calls; });
    EXPECT_FALSE(receiver.stopped());
    sender.fire();
    // A second fire is harmless: the callback still ran only once.
    sender.fire();
    EXPECT_TRUE(receiver.stopped());
    EXPECT_EQ(calls, 1);
    receiver.on_stop([&] { ++calls; });  // late registration runs at once
    EXPECT_EQ(calls, 2);

    auto pair = StopSignal::make();
    // A copied receiver observes the same signal as the pair's own receiver.
    auto r2 = pair.second;
    { auto dropped = std::move(pair.first); }
    EXPECT_TRUE(r2.stopped());
}

}  // namespace
}  // namespace ravo
