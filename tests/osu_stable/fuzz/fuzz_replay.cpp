// libFuzzer target: replay bytes must give a ReplayInfo or an error, never a
// crash, a read past the end or undefined behaviour.
#include <cmath>
#include <cstdlib>

#include "osu_stable/replay.h"

using namespace ravo::osu_stable;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
    auto replay = read_replay_bytes(bytes);
    if (!replay) return 0;
    ResolvedBeatmap beatmap{.md5 = replay->beatmap_md5, .artist = replay->player_name};
    ReplaySummary summary = summarize_replay(*replay, beatmap);
    if (!std::isfinite(summary.accuracy) || summary.mods.empty()) std::abort();
    (void)replay_display_title("x.osr", beatmap);
    return 0;
}
