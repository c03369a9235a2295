#pragma once

// A temporary osu!stable installation (Data/r and Songs) filled from the
// real fixture files, replay bytes derived from the fixture osu!mania
// replay, and the small waits the asynchronous tests need.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "osu_stable/resolve.h"
#include "state/managed_state.h"
#include "test_support/build_paths.h"
#include "test_support/not_unicode.h"
#include "test_support/os_errors.h"
#include "test_support/platform_skips.h"

namespace ravo::watcher::testing {

inline const std::filesystem::path osu_fixtures = std::filesystem::path(test::fixtures_dir()) / "osu";

// A file that cannot be opened fails the test with its path: an empty
// string would let a test pass on nothing (a missing fixture, a wrong name).
// What the fixture files hold, read off them by hand (md5sum, the .osu
// text, the replay header), so that tests compare with values the code
// under test did not compute.
struct FixtureBeatmap {
    std::string_view file;
    std::string_view md5;
    std::string_view title;    // "{artist} - {title} [{difficulty}]"
    std::string_view summary;  // with the fixture replay's player
    std::int64_t beatmap_id;
    std::int64_t beatmap_set_id;
};
// 7 keys, 92 long notes among 1219 objects.
inline constexpr FixtureBeatmap seven_key_beatmap{"294291.osu", "4f2b01041f366a210f80ea2d91e64180",
                                                  "HTT - Gohan wa Okazu [S.Star's 7K Another]",
                                                  "7K | 92 LN | 1127 notes | Player Evening", 294291, 113273};
// 4 keys, 26 long notes among 4910 objects; not submitted (set id -1).
inline constexpr FixtureBeatmap four_key_beatmap{
    "3718961.osu", "4a888834948cd1a5732693e1aa024b3d",
    "Seishun Buta Yarou Cast - Fukashigi no Karte (K@keru Bootleg Remix) [Sar4CORE! [1.15x Rate]]",
    "4K | 26 LN | 4884 notes | Player Evening", 3718961, -1};

// The fixture osu!mania replay's header: 711 x 300, 2 x 100, 2578 geki and
// 28 katu; its own beatmap (not among the fixtures) and online score id.
inline constexpr std::string_view mania_replay_md5 = "d4ea3ccfac21f5a328ee4d74ca5803e8";
inline constexpr double mania_replay_accuracy = 99.67861805764788;  // (300*3289 + 200*28 + 100*2) / (300*3319)
inline constexpr std::int64_t mania_replay_score = 987307;
inline constexpr int mania_replay_combo = 3508;
inline constexpr std::int64_t mania_replay_online_id = 1232267671;

inline std::string read_file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path;
        return {};
    }
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file_text(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The path of a fixture file, failing the test when it is not there.
inline std::filesystem::path fixture_path(std::string_view kind, std::string_view name) {
    auto path = osu_fixtures / std::string(kind) / std::string(name);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) ADD_FAILURE() << "missing fixture " << path;
    return path;
}

inline std::string fixture_replay(std::string_view name) { return read_file_text(fixture_path("replays", name)); }

// The fixture osu!mania replay (version 20210423, player "Evening") with its
// beatmap MD5 and, when given, its online score id replaced. The MD5 sits at
// offset 7 (after mode, version, marker and length); the id is the last 8
// bytes.
inline std::string mania_replay(std::optional<std::string_view> md5 = std::nullopt,
                                std::optional<std::int64_t> online_score_id = std::nullopt) {
    std::string bytes = fixture_replay("mania.osr");
    if (bytes.size() < 64) {
        ADD_FAILURE() << "the fixture osu!mania replay is too short to edit";
        return bytes;
    }
    if (md5) {
        EXPECT_EQ(md5->size(), 32u);
        bytes.replace(7, 32, *md5);
    }
    if (online_score_id) std::memcpy(bytes.data() + bytes.size() - 8, &*online_score_id, 8);
    return bytes;
}

inline std::string md5_of(const std::filesystem::path& path) {
    auto md5 = osu_stable::file_md5_hex(path);
    EXPECT_TRUE(md5) << md5.error().display();
    return md5 ? *md5 : std::string();
}

// An osu!stable root with Data/r and Songs below `root`.
struct OsuInstall {
    explicit OsuInstall(std::filesystem::path dir) : root(std::move(dir)) {
        std::filesystem::create_directories(replay_dir());
        std::filesystem::create_directories(songs_dir());
    }
    std::filesystem::path replay_dir() const { return root / "Data" / "r"; }
    std::filesystem::path songs_dir() const { return root / "Songs"; }

    // Copies a fixture beatmap into Songs/<folder>; returns its MD5.
    std::string add_beatmap(std::string_view fixture, std::string_view folder) const {
        auto target = songs_dir() / std::string(folder) / std::string(fixture);
        std::filesystem::create_directories(target.parent_path());
        std::error_code ec;
        std::filesystem::copy_file(fixture_path("beatmaps", fixture), target,
                                   std::filesystem::copy_options::overwrite_existing, ec);
        if (ec) ADD_FAILURE() << "cannot copy fixture " << fixture << ": " << ec.message();
        return md5_of(target);
    }

    // Writes the replay beside the folder and renames it in, the way a
    // finished replay appears at once.
    std::filesystem::path add_replay(const std::filesystem::path& name, std::string_view bytes) const {
        auto staged = root / name;
        staged += ".staged";
        write_file_text(staged, bytes);
        auto target = replay_dir() / name;
        std::filesystem::rename(staged, target);
        return target;
    }

    std::filesystem::path root;
};

// The log of an online submit refused with `online_error` (a display text)
// that falls back to the upload, which starts the render.
inline std::vector<std::string> fallback_logs(std::string_view title, std::string_view online_error) {
    const std::string t(title);
    return {"Online auto-render submit failed for " + t + ": " + std::string(online_error) +
                ". Falling back to local replay and Songs mapset upload.",
            "Auto render using local replay and mapset from Songs for " + t + " (no usable online score replay)",
            "Auto render started for " + t};
}

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline std::optional<state::AutoRendererEvent> last_event(const state::AppHandle& app) {
    return app.state().with_runtime([](state::RuntimeData& r) { return r.last_auto_renderer_event; });
}

inline state::WatcherStatus watcher_status(const state::AppHandle& app) {
    return app.state().with_runtime([](state::RuntimeData& r) { return r.watcher_status; });
}

}  // namespace ravo::watcher::testing
