// libFuzzer target: any .osu bytes parse without a crash or undefined
// behaviour, and feeding them in pieces gives the same result as whole.
#include <cstdlib>

#include "osu_stable/osu_file.h"

using namespace ravo::osu_stable;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    ResolvedBeatmap whole = parse_osu_text(text, "ABC", "x.osu");
    if (whole.key_count > 18 || whole.long_note_count + std::uint64_t{whole.normal_note_count} > size + 1) std::abort();

    const std::size_t piece = size == 0 ? 1 : 1 + data[0] % 64;
    OsuMetadataParser parser;
    for (std::size_t i = 0; i < size; i += piece) parser.feed(text.substr(i, piece));
    if (!(parser.finish("ABC", "x.osu") == whole)) std::abort();
    return 0;
}
