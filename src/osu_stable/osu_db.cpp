#include "osu_stable/osu_db.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "support/file_access.h"
#include "support/text.h"

namespace ravo::osu_stable {
namespace {

constexpr OsuStringMessages db_string_messages{"osu!.db string marker is invalid", "osu!.db string length is too large"};

// A record's kept strings as views into the database bytes, so the scan
// allocates nothing for the records it passes over.
struct RawEntry {
    std::span<const std::byte> md5;
    std::span<const std::byte> osu_file_name;
    std::span<const std::byte> folder_name;
};

Result<std::span<const std::byte>> db_string_bytes(ByteCursor& cursor) {
    return read_osu_string_bytes(cursor, db_string_messages);
}

// The record layout is written once, over either of two readers. Each read
// answers whether it worked; the first failure ends the record.
//  - CheckedReader reads through a ByteCursor and keeps the exact error of
//    the first failure (the public readers, and any record the fast one
//    gives up on);
//  - FastReader steps over bytes that are known to be loaded, with no error
//    value per field, and gives up on anything unusual (short data, a bad
//    marker or length, a count over its limit). Whatever it accepts, the
//    checked reader accepts alike, so the scan's result cannot change.
class CheckedReader {
public:
    explicit CheckedReader(ByteCursor& cursor) : c_(cursor) {}
    bool skip(std::size_t n) { return keep(c_.skip_bytes(n)); }
    bool u32(std::uint32_t& out) {
        auto v = c_.read_u32();
        if (!v) return keep(std::unexpected(v.error()));
        out = *v;
        return true;
    }
    bool string(std::span<const std::byte>* out) {
        auto s = db_string_bytes(c_);
        if (!s) return keep(std::unexpected(s.error()));
        if (out) *out = *s;
        return true;
    }
    bool refuse(std::string_view message) { return keep(fail(ErrorKind::process, std::string(message))); }
    AppError take_error() { return std::move(*error_); }

private:
    bool keep(Result<void> r) {
        if (!r) error_ = std::move(r).error();
        return r.has_value();
    }
    ByteCursor& c_;
    std::optional<AppError> error_;
};

class FastReader {
public:
    explicit FastReader(std::span<const std::byte> bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}
    bool skip(std::size_t n) {
        if (static_cast<std::size_t>(end_ - p_) < n) return false;
        p_ += n;
        return true;
    }
    bool u32(std::uint32_t& out) {
        if (end_ - p_ < 4) return false;
        std::memcpy(&out, p_, 4);  // little-endian, as ByteCursor checks
        p_ += 4;
        return true;
    }
    bool string(std::span<const std::byte>* out) {
        // The usual string: marker 0x0B and a one-byte length.
        if (end_ - p_ >= 2 && p_[0] == std::byte{0x0B} && static_cast<std::uint8_t>(p_[1]) < 0x80) {
            const auto length = static_cast<std::size_t>(p_[1]);
            if (static_cast<std::size_t>(end_ - p_) - 2 < length) return false;
            if (out) *out = std::span<const std::byte>(p_ + 2, length);
            p_ += 2 + length;
            return true;
        }
        if (p_ == end_) return false;
        const auto marker = static_cast<std::uint8_t>(*p_++);
        if (marker == 0x00) {
            if (out) *out = {};
            return true;
        }
        if (marker != 0x0B) return false;
        std::uint64_t length = 0;
        for (int k = 0;; ++k) {
            if (k == 9 || p_ == end_) return false;
            const auto b = static_cast<std::uint8_t>(*p_++);
            length |= std::uint64_t{b & 0x7fu} << (7 * k);
            if ((b & 0x80) == 0) break;
        }
        if (length > static_cast<std::uint64_t>(end_ - p_)) return false;
        if (out) *out = std::span<const std::byte>(p_, static_cast<std::size_t>(length));
        p_ += length;
        return true;
    }
    bool refuse(std::string_view) { return false; }
    std::size_t consumed(std::span<const std::byte> from) const { return static_cast<std::size_t>(p_ - from.data()); }

private:
    const std::byte* p_;
    const std::byte* end_;
};

template <class Reader>
[[gnu::always_inline]] inline bool skip_strings(Reader& r, int count) {
    for (int i = 0; i < count; ++i)
        if (!r.string(nullptr)) return false;
    return true;
}

template <class Reader>
[[gnu::always_inline]] inline bool skip_star_ratings(Reader& r, std::int32_t version) {
    std::uint32_t count = 0;
    if (!r.u32(count)) return false;
    if (count > max_db_star_ratings) return r.refuse("osu!.db star rating count is invalid");
    // marker byte, mods (i32), marker byte, rating (f32 or f64); markers unchecked
    const std::size_t pair = 1 + 4 + 1 + (version >= db_version_f32_star_rating ? 4 : 8);
    return r.skip(std::size_t{count} * pair);
}

// Fields whose values are discarded are stepped over in runs of fixed width;
// a run that does not fit fails exactly as its first short read would.
// `out` is written only once the whole record has been read.
template <class Reader>
[[gnu::always_inline]] inline bool read_record(Reader& r, std::int32_t version, RawEntry& out) {
    RawEntry kept;
    const bool float_difficulty = version >= db_version_float_difficulty;
    if (version < db_version_no_entry_size && !r.skip(4)) return false;  // entry size
    if (!skip_strings(r, 7)) return false;                                // artist ... audio file name
    if (!r.string(&kept.md5) || !r.string(&kept.osu_file_name)) return false;
    // ranked status, 3 object counts, modification time, AR/CS/HP/OD, slider velocity
    if (!r.skip(1 + 3 * 2 + 8 + (float_difficulty ? 4 * 4 : 4 * 1) + 8)) return false;
    if (float_difficulty) {
        for (int mode = 0; mode < 4; ++mode)
            if (!skip_star_ratings(r, version)) return false;
    }
    if (!r.skip(3 * 4)) return false;  // drain, total and preview time
    std::uint32_t points = 0;
    if (!r.u32(points)) return false;
    if (points > max_db_timing_points) return r.refuse("osu!.db timing point count is invalid");
    if (!r.skip(std::size_t{points} * 17)) return false;
    // difficulty/beatmap/thread ids, 4 grades, local offset, stack leniency, mode
    if (!r.skip(3 * 4 + 4 + 2 + 4 + 1)) return false;
    if (!skip_strings(r, 2)) return false;  // song source, tags
    if (!r.skip(2)) return false;           // online offset
    if (!skip_strings(r, 1)) return false;  // title font
    if (!r.skip(1 + 8 + 1)) return false;   // unplayed, last played, osz2
    if (!r.string(&kept.folder_name)) return false;
    // last online check, 5 flags, [old 16-bit field], modification time, scroll speed
    if (!r.skip(8 + 5 + (float_difficulty ? 0 : 2) + 4 + 1)) return false;
    out = kept;
    return true;
}

// The bytes a well-formed record at the start of `bytes` takes, with its
// kept strings; none when the fast reader gives up. The layout functions
// are forced inline so that the reader is a local here and its position
// stays in a register: each field's place depends on the one before, so
// the scan is a chain of loads and every cycle per step counts.
std::optional<std::size_t> fast_record(std::span<const std::byte> bytes, std::int32_t version, RawEntry& out) {
    FastReader reader(bytes);
    if (!read_record(reader, version, out)) return std::nullopt;
    return reader.consumed(bytes);
}

Result<RawEntry> read_raw_beatmap(ByteCursor& c, std::int32_t version) {
    CheckedReader reader(c);
    RawEntry out;
    if (!read_record(reader, version, out)) return std::unexpected(reader.take_error());
    return out;
}

std::string decode(std::span<const std::byte> bytes) { return text::utf8_lossy(as_chars(bytes)); }

// Without an early exit, so that the compiler can test many bytes at once.
bool is_ascii(std::string_view s) {
    unsigned char any = 0;
    for (char c : s) any |= static_cast<unsigned char>(c);
    return any < 0x80;
}

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignore_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// Whether a record's MD5, trimmed and decoded, equals the key (trimmed and
// in lower case). One that starts and ends with an ASCII byte that is not
// white space is its own trimmed text, and so is its decoded text; against
// an ASCII key any other byte in it is a mismatch either way, so the usual
// record is compared as it is.
bool stored_md5_matches(std::span<const std::byte> raw, std::string_view key, bool key_is_ascii) {
    std::string_view stored = as_chars(raw);
    auto plain_end = [](char c) { return static_cast<unsigned char>(c) < 0x80 && !ascii_space(c); };
    if (key_is_ascii && !stored.empty() && plain_end(stored.front()) && plain_end(stored.back()))
        return equal_ignore_ascii_case(stored, key);
    if (is_ascii(stored)) return equal_ignore_ascii_case(text::trim(stored), key);
    const std::string decoded = decode(raw);
    return equal_ignore_ascii_case(text::trim(decoded), key);
}

}  // namespace

Result<std::string> read_db_string(ByteCursor& cursor) { return read_osu_string(cursor, db_string_messages); }

Result<DbHeader> read_db_header(ByteCursor& cursor) {
    DbHeader header;
    auto version = cursor.read_i32();
    if (!version) return std::unexpected(version.error());
    header.version = *version;
    if (auto r = cursor.read_i32(); !r) return std::unexpected(r.error());  // folder count
    if (auto r = cursor.skip_bytes(1); !r) return std::unexpected(r.error());  // account unlocked
    if (auto r = cursor.read_i64(); !r) return std::unexpected(r.error());  // unlock date
    if (auto r = db_string_bytes(cursor); !r) return std::unexpected(r.error());  // player name
    auto count = cursor.read_i32();
    if (!count) return std::unexpected(count.error());
    header.beatmap_count = *count;
    return header;
}

Result<void> skip_db_star_ratings(ByteCursor& cursor, std::int32_t version) {
    CheckedReader reader(cursor);
    if (!skip_star_ratings(reader, version)) return std::unexpected(reader.take_error());
    return {};
}

Result<DbBeatmapEntry> read_db_beatmap(ByteCursor& cursor, std::int32_t version) {
    auto raw = read_raw_beatmap(cursor, version);
    if (!raw) return std::unexpected(raw.error());
    return DbBeatmapEntry{decode(raw->md5), decode(raw->osu_file_name), decode(raw->folder_name)};
}

namespace {

// The database bytes seen through a window: `view` is what is loaded and
// not yet consumed; `more` loads further bytes and answers false when there
// are none. A whole buffer in memory is a window that never grows.
class SpanWindow {
public:
    explicit SpanWindow(std::span<const std::byte> bytes) : bytes_(bytes) {}
    std::span<const std::byte> view() const { return bytes_.subspan(pos_); }
    void consume(std::size_t n) { pos_ += n; }
    bool more() { return false; }

private:
    std::span<const std::byte> bytes_;
    std::size_t pos_ = 0;
};

// A file read front to back through a buffer that is reused, and doubled
// only when one record does not fit, so a lookup touches little memory
// however large the database is. Never loads more than `limit` bytes; a
// read error ends the data like the end of the file does.
class FileWindow {
public:
    FileWindow(files::InputFile& file, std::size_t initial, std::uint64_t limit)
        : file_(file), buf_(initial), limit_(limit) {}
    std::span<const std::byte> view() const { return std::span<const std::byte>(buf_).subspan(begin_, end_ - begin_); }
    void consume(std::size_t n) { begin_ += n; }
    bool more() {
        if (eof_) return false;
        if (begin_ > 0) {
            std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
        const std::size_t before = end_;
        while (end_ < buf_.size()) {
            std::uint64_t room = std::min<std::uint64_t>(buf_.size() - end_, limit_ - loaded_);
            if (room == 0) {
                eof_ = true;
                break;
            }
            auto n = file_.read(buf_.data() + end_, static_cast<std::size_t>(room));
            if (!n || *n == 0) {
                eof_ = true;
                break;
            }
            end_ += *n;
            loaded_ += *n;
        }
        return end_ > before;
    }

private:
    files::InputFile& file_;
    std::vector<std::byte> buf_;
    std::uint64_t limit_;
    std::uint64_t loaded_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool eof_ = false;
};

// Runs one read (the header or one record) over the window. Running out of
// loaded bytes is only the end of the data once nothing more can be loaded;
// until then the read starts over with more bytes.
template <class Window, class Read>
auto read_whole(Window& window, Read read) -> decltype(read(std::declval<ByteCursor&>())) {
    for (;;) {
        ByteCursor cursor = osu_db_cursor(window.view());
        auto r = read(cursor);
        if (r) {
            window.consume(cursor.position());
            return r;
        }
        if (r.error().message != osu_db_end_message || !window.more()) return r;
    }
}

template <class Window>
std::optional<DbBeatmapEntry> scan_db(Window& window, std::string_view md5) {
    auto header = read_whole(window, [](ByteCursor& c) { return read_db_header(c); });
    if (!header) return std::nullopt;
    const auto count = static_cast<std::uint32_t>(header->beatmap_count);
    if (count > max_osu_db_records) return std::nullopt;

    std::string key(text::trim(md5));
    std::transform(key.begin(), key.end(), key.begin(), ascii_lower);
    const bool key_is_ascii = is_ascii(key);

    const std::int32_t version = header->version;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Almost every record is well formed and already loaded: step over
        // it directly. The rest (the one that runs past the loaded bytes, a
        // damaged one) go through the checked reader, which loads more or
        // ends the scan.
        std::optional<RawEntry> raw;
        RawEntry fast;
        if (auto used = fast_record(window.view(), version, fast)) {
            window.consume(*used);
            raw = fast;
        } else {
            auto checked = read_whole(window, [version](ByteCursor& c) { return read_raw_beatmap(c, version); });
            if (!checked) return std::nullopt;
            raw = *checked;
        }
        // The record's views stay valid until the window loads more.
        if (stored_md5_matches(raw->md5, key, key_is_ascii)) {
            return DbBeatmapEntry{decode(raw->md5), decode(raw->osu_file_name), decode(raw->folder_name)};
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<DbBeatmapEntry> find_beatmap_in_db_bytes(std::span<const std::byte> bytes, std::string_view md5) {
    SpanWindow window(bytes);
    return scan_db(window, md5);
}

std::optional<DbBeatmapEntry> find_beatmap_in_db_file(const std::filesystem::path& db, std::string_view md5,
                                                      std::size_t window_bytes) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(db, ec)) return std::nullopt;
    std::uintmax_t size = std::filesystem::file_size(db, ec);
    if (ec || size == 0 || size > max_osu_db_bytes) return std::nullopt;
    auto file = files::InputFile::open(db);
    if (!file) return std::nullopt;
    FileWindow window(*file, std::max<std::size_t>(window_bytes, 1), max_osu_db_bytes);
    if (!window.more()) return std::nullopt;
    return scan_db(window, md5);
}

std::optional<DbBeatmapEntry> find_beatmap_in_osu_db(const std::filesystem::path& root, std::string_view md5) {
    return find_beatmap_in_db_file(root / "osu!.db", md5);
}

}  // namespace ravo::osu_stable
