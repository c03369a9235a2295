#include "osu_stable/osu_db.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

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

Result<void> skip_db_strings(ByteCursor& cursor, int count) {
    for (int i = 0; i < count; ++i) {
        auto s = db_string_bytes(cursor);
        if (!s) return std::unexpected(s.error());
    }
    return {};
}

// Fields whose values are discarded are stepped over in runs of fixed width;
// a run that does not fit fails exactly as its first short read would.
Result<RawEntry> read_raw_beatmap(ByteCursor& c, std::int32_t version) {
    RawEntry out;
    const bool float_difficulty = version >= db_version_float_difficulty;
#define RAVO_TRY(expr)                                               \
    do {                                                             \
        auto r_ = (expr);                                            \
        if (!r_) return std::unexpected(std::move(r_).error());      \
    } while (0)

    if (version < db_version_no_entry_size) RAVO_TRY(c.skip_bytes(4));  // entry size
    RAVO_TRY(skip_db_strings(c, 7));  // artist ... audio file name
    {
        auto s = db_string_bytes(c);
        if (!s) return std::unexpected(s.error());
        out.md5 = *s;
    }
    {
        auto s = db_string_bytes(c);
        if (!s) return std::unexpected(s.error());
        out.osu_file_name = *s;
    }
    // ranked status, 3 object counts, modification time, AR/CS/HP/OD, slider velocity
    RAVO_TRY(c.skip_bytes(1 + 3 * 2 + 8 + (float_difficulty ? 4 * 4 : 4 * 1) + 8));
    if (float_difficulty) {
        for (int mode = 0; mode < 4; ++mode) RAVO_TRY(skip_db_star_ratings(c, version));
    }
    RAVO_TRY(c.skip_bytes(3 * 4));  // drain, total and preview time
    {
        auto points = c.read_u32();
        if (!points) return std::unexpected(points.error());
        if (*points > max_db_timing_points) return fail(ErrorKind::process, "osu!.db timing point count is invalid");
        RAVO_TRY(c.skip_bytes(std::size_t{*points} * 17));
    }
    // difficulty/beatmap/thread ids, 4 grades, local offset, stack leniency, mode
    RAVO_TRY(c.skip_bytes(3 * 4 + 4 + 2 + 4 + 1));
    RAVO_TRY(skip_db_strings(c, 2));  // song source, tags
    RAVO_TRY(c.skip_bytes(2));        // online offset
    RAVO_TRY(skip_db_strings(c, 1));  // title font
    RAVO_TRY(c.skip_bytes(1 + 8 + 1));  // unplayed, last played, osz2
    {
        auto s = db_string_bytes(c);
        if (!s) return std::unexpected(s.error());
        out.folder_name = *s;
    }
    // last online check, 5 flags, [old 16-bit field], modification time, scroll speed
    RAVO_TRY(c.skip_bytes(8 + 5 + (float_difficulty ? 0 : 2) + 4 + 1));
#undef RAVO_TRY
    return out;
}

std::string decode(std::span<const std::byte> bytes) { return text::utf8_lossy(as_chars(bytes)); }

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignore_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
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
    auto count = cursor.read_u32();
    if (!count) return std::unexpected(count.error());
    if (*count > max_db_star_ratings) return fail(ErrorKind::process, "osu!.db star rating count is invalid");
    // marker byte, mods (i32), marker byte, rating (f32 or f64); markers unchecked
    const std::size_t pair = 1 + 4 + 1 + (version >= db_version_f32_star_rating ? 4 : 8);
    return cursor.skip_bytes(std::size_t{*count} * pair);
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
    FileWindow(int fd, std::size_t initial, std::uint64_t limit) : fd_(fd), buf_(initial), limit_(limit) {}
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
            ssize_t n = ::read(fd_, buf_.data() + end_, static_cast<std::size_t>(room));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                eof_ = true;
                break;
            }
            end_ += static_cast<std::size_t>(n);
            loaded_ += static_cast<std::uint64_t>(n);
        }
        return end_ > before;
    }

private:
    int fd_;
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

    const std::int32_t version = header->version;
    for (std::uint32_t i = 0; i < count; ++i) {
        auto raw = read_whole(window, [version](ByteCursor& c) { return read_raw_beatmap(c, version); });
        if (!raw) return std::nullopt;
        std::string_view stored = as_chars(raw->md5);
        std::string decoded;
        if (!is_ascii(stored)) {
            decoded = decode(raw->md5);
            stored = decoded;
        }
        // The record's views stay valid until the window loads more.
        if (equal_ignore_ascii_case(text::trim(stored), key)) {
            return DbBeatmapEntry{decode(raw->md5), decode(raw->osu_file_name), decode(raw->folder_name)};
        }
    }
    return std::nullopt;
}

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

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
    FdCloser fd{::open(db.c_str(), O_RDONLY | O_CLOEXEC)};
    if (fd.fd < 0) return std::nullopt;
    FileWindow window(fd.fd, std::max<std::size_t>(window_bytes, 1), max_osu_db_bytes);
    if (!window.more()) return std::nullopt;
    return scan_db(window, md5);
}

std::optional<DbBeatmapEntry> find_beatmap_in_osu_db(const std::filesystem::path& root, std::string_view md5) {
    return find_beatmap_in_db_file(root / "osu!.db", md5);
}

}  // namespace ravo::osu_stable
