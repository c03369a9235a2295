#pragma once

// A bounds-checked read position over a file held in memory, and the osu!
// string encoding shared by replays and osu!.db. Every read tests that the
// bytes are there first; a short read fails with the end-of-data message the
// cursor was made with and leaves the position where it was.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "support/result.h"

namespace ravo::osu_stable {

class ByteCursor {
public:
    // `end_message` must outlive the cursor (a string literal in practice).
    ByteCursor(std::span<const std::byte> bytes, std::string_view end_message)
        : bytes_(bytes), end_message_(end_message) {}

    std::size_t position() const { return pos_; }
    std::size_t remaining() const { return bytes_.size() - pos_; }
    std::string_view end_message() const { return end_message_; }

    // The reads are inline: the osu!.db scan makes millions of them.
    Result<std::uint8_t> read_u8() { return read_le<std::uint8_t>(); }
    Result<bool> read_bool() {  // one byte, non-zero is true
        auto b = read_le<std::uint8_t>();
        if (!b) return std::unexpected(b.error());
        return *b != 0;
    }
    Result<std::int16_t> read_i16() { return read_le<std::int16_t>(); }
    Result<std::uint16_t> read_u16() { return read_le<std::uint16_t>(); }
    Result<std::int32_t> read_i32() { return read_le<std::int32_t>(); }
    Result<std::uint32_t> read_u32() { return read_le<std::uint32_t>(); }
    Result<std::int64_t> read_i64() { return read_le<std::int64_t>(); }
    Result<float> read_f32() { return read_le<float>(); }
    Result<double> read_f64() { return read_le<double>(); }
    Result<void> skip_bytes(std::size_t count) {
        if (remaining() < count) return std::unexpected(end_error());
        pos_ += count;
        return {};
    }
    // The next `count` bytes as a view into the buffer.
    Result<std::span<const std::byte>> read_span(std::size_t count) {
        if (remaining() < count) return std::unexpected(end_error());
        std::span<const std::byte> out = bytes_.subspan(pos_, count);
        pos_ += count;
        return out;
    }

    AppError end_error() const { return AppError{ErrorKind::process, std::string(end_message_)}; }

private:
    template <class T>
    Result<T> read_le() {
        static_assert(std::endian::native == std::endian::little, "the osu! formats are little-endian");
        if (remaining() < sizeof(T)) return std::unexpected(end_error());
        T value;
        std::memcpy(&value, bytes_.data() + pos_, sizeof(T));
        pos_ += sizeof(T);
        return value;
    }

    std::span<const std::byte> bytes_;
    std::string_view end_message_;
    std::size_t pos_ = 0;
};

// The messages of one file kind's string errors.
struct OsuStringMessages {
    std::string_view invalid_marker;    // a marker other than 0x00 and 0x0B
    std::string_view length_too_large;  // a ninth length byte with its high bit set
};

// An osu! string's bytes, not decoded: marker 0x00 (empty) or 0x0B, then an
// unsigned LEB128 length of at most 9 bytes, then that many bytes. A failure
// of the text part leaves the position at the start of the text.
Result<std::span<const std::byte>> read_osu_string_bytes(ByteCursor& cursor, const OsuStringMessages& messages);
// The same, decoded as UTF-8 with every invalid sequence replaced by U+FFFD.
Result<std::string> read_osu_string(ByteCursor& cursor, const OsuStringMessages& messages);

inline std::string_view as_chars(std::span<const std::byte> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace ravo::osu_stable
