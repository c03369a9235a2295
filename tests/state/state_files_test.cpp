// The state files as a hostile or unlucky disk leaves them: special files
// where a state file belongs, files over their cap, temporaries of killed
// writes, a webhook secret that no longer decrypts.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "osu_stable/beatmap_cache.h"
#include "state/activity_log.h"
#include "state/history.h"
#include "state/secrets.h"
#include "state/settings.h"
#include "state/snapshot.h"
#include "test_support/damaged_secret.h"
#include "test_support/file_contents.h"
#include "test_support/profile.h"
#include "test_support/special_files.h"

namespace ravo::state {
namespace {

namespace fs = std::filesystem;

// Creates any missing parent folders first, so a test can write into a secrets or logs folder that
// a fresh profile may not have made yet. The binary stream truncates the file and writes the text
// byte for byte, with no newline translation.
void put(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A secret of a given kind lives in the secrets folder as its secret_name plus ".dpapi". The tests
// use this both to plant damage and to build the paths expected in error text.
fs::path secret_path(const AppPaths& paths, SecretKind kind) {
    return paths.secrets_dir / (std::string(secret_name(kind)) + ".dpapi");
}

// Runs build_app_state under a one-second limit, so a reader that blocks on a special file fails
// the test instead of hanging it. Callers pass the planted FIFO's path as fifo, or leave it empty
// when no FIFO is involved.
Result<std::string> snapshot_within_a_second(const AppHandle& app, const fs::path& fifo = {}) {
    return test::answers_within<Result<std::string>>(
        std::chrono::seconds(1), [&] { return build_app_state(app); }, fifo);
}

// Three state files, each planted as two kinds of special file, give six runs. Each run must end
// in the exact "not a regular file" error naming that path, within the second.
TEST(StateFiles, SpecialFilesAnswerAtOnceWithAnIoError) {
    RAVO_SKIP_WITHOUT_SPECIAL_FILES();
    using test::SpecialFile;
    // The path depends on the Profile, and each run has a fresh one, so each case carries a
    // function that finds its file rather than a fixed path.
    struct Case {
        const char* file;
        std::function<fs::path(const AppPaths&)> where;
    };
    const Case cases[] = {
        {"config.json", [](const AppPaths& p) { return p.config_file; }},
        {"history.json", [](const AppPaths& p) { return p.history_file; }},
        {"the access token", [](const AppPaths& p) { return secret_path(p, SecretKind::api_token); }},
    };
    for (const Case& c : cases) {
        for (SpecialFile kind : {SpecialFile::fifo, SpecialFile::dev_zero_link}) {
            SCOPED_TRACE(std::string(c.file) + " as " + test::special_file_name(kind));
            // A new profile per run keeps a special file planted in one run out of the next.
            test::Profile p;
            // Loading succeeds on the untouched profile, so the failure checked below can only
            // come from the planted file.
            ASSERT_TRUE(load_config(p.paths));
            const fs::path path = c.where(p.paths);
            test::plant_special_file(path, kind);
            // Only a FIFO's own path is handed on; a link to /dev/zero gets an empty path.
            auto state = snapshot_within_a_second(p.app, kind == SpecialFile::fifo ? path : fs::path());
            ASSERT_FALSE(state);
            // The display text is "I/O error: " followed by the message, and the message ends in
            // the full planted path.
            EXPECT_EQ(state.error().display(), "I/O error: not a regular file: " + path.string());
        }
    }
}

// With latest.log replaced by a special file, push_log must still return within the second and
// still deliver its line to the sink; only the line in the file is lost.
TEST(StateFiles, AnActivityLogThatIsNoRegularFileCostsOnlyTheFilesLine) {
    RAVO_SKIP_WITHOUT_SPECIAL_FILES();
    using test::SpecialFile;
    for (SpecialFile kind : {SpecialFile::fifo, SpecialFile::dev_zero_link}) {
        SCOPED_TRACE(test::special_file_name(kind));
        test::Profile p;
        const fs::path log = p.paths.logs_dir / "latest.log";
        test::plant_special_file(log, kind);
        // The comma expression yields true, which gives answers_within a bool result to carry for
        // a call that is used only for its effect.
        test::answers_within<bool>(
            std::chrono::seconds(1), [&] { return push_log(p.app, "Worker disconnected"), true; },
            kind == SpecialFile::fifo ? log : fs::path());
        // The sink received exactly the one message, neither dropped nor duplicated.
        EXPECT_EQ(p.sink->logs(), std::vector<std::string>{"Worker disconnected"});
    }
}

// For each file, contents of exactly its cap must get past the size check, and one byte more must
// fail with the size error alone.
TEST(StateFiles, EachStateFileHasItsCap) {
    struct Case {
        const char* file;
        std::function<fs::path(const AppPaths&)> where;
        // The largest size in bytes that the reader still accepts; the constant comes from the
        // reader's own header.
        std::uint64_t cap;
        // Fills `size` bytes that read as that file, white space after a valid value.
        std::function<std::string(const AppPaths&, std::uint64_t)> contents;
        // Runs the file's reader and keeps only success or the error, so three readers with
        // different value types fit one signature.
        std::function<Result<void>(const AppPaths&)> read;
    };
    // Pads a valid value with trailing spaces up to size; trailing white space keeps the JSON
    // readable. For example, "[]" at size 5 becomes "[]" and three spaces. A size below the valid
    // text's length would cut the text instead.
    const auto padded = [](std::string valid, std::uint64_t size) {
        valid.resize(size, ' ');
        return valid;
    };
    const Case cases[] = {
        {"config.json", [](const AppPaths& p) { return p.config_file; }, max_config_file_bytes,
         [&](const AppPaths& p, std::uint64_t size) { return padded(test::read_file(p.config_file), size); },
         [](const AppPaths& p) -> Result<void> {
             auto r = load_config(p);
             if (!r) return std::unexpected(r.error());
             return {};
         }},
        {"history.json", [](const AppPaths& p) { return p.history_file; }, max_history_file_bytes,
         [&](const AppPaths&, std::uint64_t size) { return padded("[]", size); },
         [](const AppPaths& p) -> Result<void> {
             auto r = read_history(p);
             if (!r) return std::unexpected(r.error());
             return {};
         }},
        {"a secret", [](const AppPaths& p) { return secret_path(p, SecretKind::worker_token); }, max_secret_file_bytes,
         [](const AppPaths& p, std::uint64_t size) {
             // Size minus one spaces plus one character of the real file make exactly size bytes.
             // A size of 0 would wrap the subtraction, so this relies on a positive cap.
             return std::string(size - 1, ' ') + test::read_file(secret_path(p, SecretKind::worker_token)).substr(0, 1);
         },
         [](const AppPaths& p) -> Result<void> {
             auto r = load_secret(p, SecretKind::worker_token);
             if (!r) return std::unexpected(r.error());
             return {};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        test::Profile p;
        // Both preparations run in every case so the contents functions find what they copy: the
        // config case pads whatever config.json holds, and the secret case takes one character of
        // the stored worker token.
        ASSERT_TRUE(load_config(p.paths));
        ASSERT_TRUE(store_secret(p.paths, SecretKind::worker_token, "token"));
        const fs::path path = c.where(p.paths);
        // At the cap the reader gets past the size check (a secret of one
        // hex digit then fails on its own terms); one byte over, it does not.
        const std::string at_cap = c.contents(p.paths, c.cap);
        put(path, at_cap);
        auto read = c.read(p.paths);
        // A failure at the cap is allowed, but its message must not begin with "file is larger".
        // rfind with position 0 returns 0 only on a prefix match.
        if (!read) {
            EXPECT_NE(read.error().message.rfind("file is larger", 0), 0u) << read.error().display();
        }
        // One added space makes exactly cap plus one bytes.
        put(path, at_cap + " ");
        auto over = c.read(p.paths);
        ASSERT_FALSE(over);
        // The cap is printed in decimal in the message, the same wording read_text uses in
        // files_test.
        EXPECT_EQ(over.error().display(),
                  "I/O error: file is larger than the allowed " + std::to_string(c.cap) + " bytes");
    }
}

// Five writers each write once to create their file, then find three planted temporaries beside
// it. After a second write, no entry with the temporary prefix may remain, and the target must
// still be a regular file.
TEST(StateFiles, WritersRemoveTheirStaleTemporaries) {
    struct Case {
        const char* file;
        std::function<fs::path(const AppPaths&)> where;
        // Each case folds its writer's own Result type into whether the write succeeded.
        std::function<bool(const AppHandle&)> write;
    };
    const Case cases[] = {
        {"config.json", [](const AppPaths& p) { return p.config_file; },
         [](const AppHandle& app) { return save_config(app.paths(), AppConfig{}).has_value(); }},
        {"history.json", [](const AppPaths& p) { return p.history_file; },
         [](const AppHandle& app) {
             return push_history(app, new_history_entry("render", "t", "d", "started", std::nullopt)).has_value();
         }},
        {"a token", [](const AppPaths& p) { return secret_path(p, SecretKind::refresh_token); },
         [](const AppHandle& app) { return store_secret(app.paths(), SecretKind::refresh_token, "r").has_value(); }},
        {"the webhook", [](const AppPaths& p) { return secret_path(p, SecretKind::discord_webhook); },
         [](const AppHandle& app) {
             return store_secret(app.paths(), SecretKind::discord_webhook, "https://discord.com/api/webhooks/1/a")
                 .has_value();
         }},
        {"the beatmap cache", [](const AppPaths& p) { return p.beatmap_cache_file; },
         [](const AppHandle& app) {
             return osu_stable::save_beatmap_cache(app.paths().beatmap_cache_file, {}).has_value();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        test::Profile p;
        // The first write creates the file and its folder, so the planting below has a folder to
        // go into.
        ASSERT_TRUE(c.write(p.app));
        const fs::path path = c.where(p.paths);
        const fs::path dir = path.parent_path();
        // For config.json this gives ".config.json.tmp-", followed by six characters in every
        // planted name.
        const std::string prefix = "." + path.filename().string() + ".tmp-";
        // What kill -9 in the middle of earlier writes leaves behind.
        for (const char* suffix : {"Ab3xQz", "000000", "zzzzzz"}) put(dir / (prefix + suffix), std::string(120000, 'x'));
        ASSERT_TRUE(c.write(p.app));
        // Every entry in the folder is checked, not only the three planted ones, so the second
        // write's own temporary must also be gone once it finishes.
        for (const auto& entry : fs::directory_iterator(dir))
            EXPECT_NE(entry.path().filename().string().rfind(prefix, 0), 0u) << entry.path();
        EXPECT_TRUE(fs::is_regular_file(path));
    }
}

// Counts the lines that contain part anywhere, to tell how many times a message was logged.
std::size_t count_containing(const std::vector<std::string>& lines, std::string_view part) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

// A webhook secret damaged in up to four ways must not stop settings or snapshots. The webhook
// reads as unset, one warning is logged, the file is left alone, and a new store brings the
// webhook back.
TEST(StateFiles, ADamagedWebhookSecretLocksNobodyOut) {
    const std::string hook = "https://discord.com/api/webhooks/1/abc";
    struct Case {
        const char* what;
        std::function<void(const AppPaths&)> damage;
        // An empty error skips the check for a specific reason; the special-file case uses it.
        std::string error;  // the display text in the log line
    };
    const auto file = [](const AppPaths& p) { return secret_path(p, SecretKind::discord_webhook); };
    const Case cases[] = {
        {"a flipped hex digit",
         [&](const AppPaths& p) {
             std::string text = test::read_file(file(p));
             // The text stays valid hex, so decoding passes and the failure comes from decryption,
             // as the expected error shows.
             test::flip_one_hex_digit(text);
             put(file(p), text);
         },
         "configuration error: DPAPI CryptUnprotectData failed"},
        {"a byte that is no hex digit",
         [&](const AppPaths& p) {
             std::string text = test::read_file(file(p));
             // Index 4 must exist, and the expected message names that same position 4.
             text[4] = 'z';
             put(file(p), text);
         },
         "configuration error: invalid protected secret encoding: Invalid character 'z' at position 4"},
#ifndef _WIN32  // DPAPI keeps no key file, and Windows has no /dev/zero
        {"the key lost", [](const AppPaths& p) { fs::remove(p.secrets_dir / "protection.key"); },
         "configuration error: DPAPI CryptUnprotectData failed"},
        {"not a regular file", [&](const AppPaths& p) { test::plant_special_file(file(p), test::SpecialFile::dev_zero_link); },
         ""},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::Profile p;
        ASSERT_TRUE(load_config(p.paths));
        ASSERT_TRUE(store_secret(p.paths, SecretKind::discord_webhook, hook));
        c.damage(p.paths);
        // A symlink to /dev/zero is not read; an empty value also turns off the unchanged-file
        // check further down.
        const std::string damaged = fs::is_symlink(file(p.paths)) ? "" : test::read_file(file(p.paths));

        // Settings and snapshots come through, with no webhook, again and again.
        for (int i = 0; i < 3; ++i) {
            // Three rounds of a snapshot and a config load show that the failure is not remembered
            // as a lasting error and that the warning is not repeated.
            auto state = snapshot_within_a_second(p.app);
            ASSERT_TRUE(state) << state.error().display();
            // The snapshot is JSON, and its config.discord.webhookSet flag must be false while the
            // secret cannot be read.
            EXPECT_FALSE(json::Value::parse(*state)["config"]["discord"]["webhookSet"].get<bool>());
            auto config = load_config(p.paths);
            ASSERT_TRUE(config) << config.error().display();
            EXPECT_FALSE(config->discord.webhook_set);
        }
        // The user is told once, and the file is left as it was.
        auto logs = p.sink->logs();
        // Exactly one warning across three snapshots and three config loads, which is six reads of
        // the damaged file.
        ASSERT_EQ(count_containing(logs, "Stored Discord webhook could not be read"), 1u);
        if (!c.error.empty()) {
            EXPECT_NE(count_containing(logs, c.error), 0u);
        }
        if (!damaged.empty()) {
            // Reading must neither rewrite nor delete the damaged file, so its bytes are compared
            // with those taken right after the damage.
            EXPECT_EQ(test::read_file(file(p.paths)), damaged);
        }

        // Storing a webhook again replaces it; a later damage is told again.
        ASSERT_TRUE(store_secret(p.paths, SecretKind::discord_webhook, hook));
        EXPECT_EQ(load_secret(p.paths, SecretKind::discord_webhook), Result<std::optional<std::string>>(hook));
        EXPECT_TRUE(load_config(p.paths)->discord.webhook_set);
        // "zz" fails at position 0. Planting it after a successful store must raise a second
        // warning, so the first warning does not silence later damage.
        put(file(p.paths), "zz");
        ASSERT_TRUE(build_app_state(p.app));
        EXPECT_EQ(count_containing(p.sink->logs(), "Stored Discord webhook could not be read"), 2u);
    }
}

TEST(StateFiles, ADamagedTokenStillFailsTheSnapshot) {
    // Unlike the webhook, the tokens keep their strict reading.
    test::Profile p;
    ASSERT_TRUE(store_secret(p.paths, SecretKind::api_token, "token"));
    // The same "zz" damage as the webhook case, but here build_app_state returns the error itself
    // instead of carrying on.
    put(secret_path(p.paths, SecretKind::api_token), "zz");
    auto state = build_app_state(p.app);
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().display(), "configuration error: invalid protected secret encoding: Invalid character 'z' at position 0");
}

}  // namespace
}  // namespace ravo::state
