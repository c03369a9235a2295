/*
 * Reads a whole file into a byte vector of at most max_bytes. The buffer starts at the size the
 * metadata reports plus one byte and grows only if reads keep filling it. Reading stops when a
 * read returns zero.
 */
#include "osu_stable/read_file.h"

#include <algorithm>
#include <string>

#include "support/file_access.h"

namespace ravo::osu_stable {

Result<std::vector<std::byte>> read_whole_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    auto file = files::InputFile::open(path);
    if (!file) return std::unexpected(file.error());
    auto size = file->size();
    if (!size) return std::unexpected(size.error());

    const auto too_large = [&] {
        return AppError{ErrorKind::io, "file is larger than the allowed " + std::to_string(max_bytes) + " bytes"};
    };
    std::uint64_t expected = *size;
    // This check is made before any allocation; the loop below still enforces the limit if the
    // file grows while it is read.
    if (expected > max_bytes) return std::unexpected(too_large());

    // One byte more than the metadata says, so the end is seen without a
    // second allocation when the size is right.
    std::vector<std::byte> out(static_cast<std::size_t>(expected) + 1);
    std::size_t used = 0;
    for (;;) {
        if (used == out.size()) {
            if (out.size() > max_bytes) return std::unexpected(too_large());
            // The buffer doubles plus 64 KiB, but never beyond max_bytes + 1, so one extra byte is
            // enough to notice the limit. For max 1000 and metadata 100, the buffer grows 101 →
            // 1001, and filling it triggers too_large.
            out.resize(std::min<std::uint64_t>(max_bytes + 1, out.size() * 2 + 65536));
        }
        auto n = file->read(out.data() + used, out.size() - used);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        used += *n;
    }
    if (used > max_bytes) return std::unexpected(too_large());
    out.resize(used);
    return out;
}

}  // namespace ravo::osu_stable
