// libFuzzer target: osu!.db bytes must give a record, an error or none,
// never a crash, a read past the end or undefined behaviour; the file
// lookup, read through a small window, must answer as the in-memory one;
// and the lookup (which steps over well-formed records on a path of its
// own) must answer what reading every record in turn gives.
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "osu_stable/osu_db.h"
#include "support/text.h"

using namespace ravo::osu_stable;

namespace {

// An MD5 as the lookup compares it: trimmed, ASCII letters in lower case.
std::string comparable(std::string_view md5) {
    std::string out(ravo::text::trim(md5));
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// One in-memory file reused for every input.
const std::string& memory_file(std::span<const std::byte> bytes) {
    static int fd = ::memfd_create("osu-db", 0);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
        std::abort();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
    const std::string md5 = "0123456789abcdef0123456789abcdef";
    auto in_memory = find_beatmap_in_db_bytes(bytes, md5);
    const std::size_t window = size == 0 ? 1 : 1 + data[size - 1] % 97;
    if (find_beatmap_in_db_file(memory_file(bytes), md5, window) != in_memory) std::abort();

    ByteCursor cursor = osu_db_cursor(bytes);
    auto header = read_db_header(cursor);
    if (!header) return 0;
    const auto count = static_cast<std::uint32_t>(header->beatmap_count);
    if (count > max_osu_db_records) return 0;  // the lookup does not scan such a database
    std::vector<DbBeatmapEntry> entries;
    for (std::uint32_t i = 0; i < count; ++i) {
        auto entry = read_db_beatmap(cursor, header->version);
        if (!entry) break;
        entries.push_back(*entry);
        if (i == 0) {
            // The lookup must find the first record by its own MD5, in memory and from the file.
            auto found = find_beatmap_in_db_bytes(bytes, entry->md5);
            if (!found || find_beatmap_in_db_file(memory_file(bytes), entry->md5, window) != found) std::abort();
        }
    }
    if (!entries.empty()) {
        // The last readable record's MD5 is answered by the first record that carries it.
        const std::string key = comparable(entries.back().md5);
        const DbBeatmapEntry* want = nullptr;
        for (const DbBeatmapEntry& e : entries)
            if (comparable(e.md5) == key) {
                want = &e;
                break;
            }
        auto got = find_beatmap_in_db_bytes(bytes, entries.back().md5);
        if (!got || *got != *want) std::abort();
    }
    return 0;
}
