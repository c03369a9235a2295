// libFuzzer target: osu!.db bytes must give a record, an error or none,
// never a crash, a read past the end or undefined behaviour.
#include <cstdlib>

#include "osu_stable/osu_db.h"

using namespace ravo::osu_stable;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
    (void)find_beatmap_in_db_bytes(bytes, "0123456789abcdef0123456789abcdef");

    ByteCursor cursor = osu_db_cursor(bytes);
    auto header = read_db_header(cursor);
    if (!header) return 0;
    const auto count = static_cast<std::uint32_t>(header->beatmap_count);
    if (count > max_osu_db_records) return 0;  // the lookup does not scan such a database
    for (std::uint32_t i = 0; i < count; ++i) {
        auto entry = read_db_beatmap(cursor, header->version);
        if (!entry) break;
        // The lookup must find the first record by its own MD5.
        if (i == 0 && !find_beatmap_in_db_bytes(bytes, entry->md5)) std::abort();
    }
    return 0;
}
