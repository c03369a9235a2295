/*
 * Reads the osu! string encoding from a ByteCursor, and read_osu_string wraps the raw reader and
 * decodes the bytes lossily.
 */
#include "osu_stable/byte_cursor.h"

#include "support/text.h"

namespace ravo::osu_stable {

Result<std::span<const std::byte>> read_osu_string_bytes(ByteCursor& cursor, const OsuStringMessages& messages) {
    auto marker = cursor.read_u8();
    if (!marker) return std::unexpected(marker.error());
    // No length follows a 0x00 marker.
    if (*marker == 0x00) return std::span<const std::byte>{};
    if (*marker != 0x0B) return fail(ErrorKind::process, std::string(messages.invalid_marker));

    // Nine groups of seven bits reach bit 62, so the length never overflows.
    std::uint64_t length = 0;
    for (int k = 0;; ++k) {
        if (k == 9) return fail(ErrorKind::process, std::string(messages.length_too_large));
        auto byte = cursor.read_u8();
        if (!byte) return std::unexpected(byte.error());
        // The low seven bits come first: bytes 0xAC 0x02 give 0x2C | (2 << 7) = 300.
        length |= std::uint64_t{static_cast<std::uint8_t>(*byte & 0x7f)} << (7 * k);
        if ((*byte & 0x80) == 0) break;
    }
    // Checked before read_span, so an oversized length fails with the cursor's end message and
    // leaves the position just after the length bytes.
    if (length > cursor.remaining()) return std::unexpected(cursor.end_error());
    return cursor.read_span(static_cast<std::size_t>(length));
}

Result<std::string> read_osu_string(ByteCursor& cursor, const OsuStringMessages& messages) {
    auto bytes = read_osu_string_bytes(cursor, messages);
    if (!bytes) return std::unexpected(bytes.error());
    return text::utf8_lossy(as_chars(*bytes));
}

}  // namespace ravo::osu_stable
