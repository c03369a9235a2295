/*
 * Helpers compose the osu!.db byte images in layers: `make_osu_db` writes `db_header_bytes`, then
 * one `db_record_bytes` block per `DbRecord`. The layout of each record changes with the version
 * at 20140609, 20191106 and 20250107. `make_replay` builds one replay from a `ReplaySpec` in a
 * single pass. `osu_text` produces .osu text for the parser tests, and `write_file` /
 * `read_bytes_file` move bytes between these builders and disk inside a `TempDir`.
 */
#pragma once

// Builders of small osu! files for tests and benchmarks: a little-endian byte
// writer with the osu! string encoding, osu!.db and replay layouts, and a
// temporary folder that removes itself.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "test_support/file_contents.h"
#include "test_support/links.h"
#include "test_support/temp_dir.h"

namespace ravo::osu_stable::testing {

using Bytes = std::vector<std::byte>;

// Each int is cast to a byte, so only its low eight bits are kept.
inline Bytes bytes_of(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<std::byte>(v));
    return out;
}

class ByteWriter {
public:
    ByteWriter& u8(std::uint8_t v) { return put(v); }
    ByteWriter& i16(std::int16_t v) { return put(v); }
    ByteWriter& u16(std::uint16_t v) { return put(v); }
    ByteWriter& i32(std::int32_t v) { return put(v); }
    ByteWriter& u32(std::uint32_t v) { return put(v); }
    ByteWriter& i64(std::int64_t v) { return put(v); }
    ByteWriter& f32(float v) { return put(v); }
    ByteWriter& f64(double v) { return put(v); }
    ByteWriter& raw(std::string_view s) {
        for (char c : s) out_.push_back(static_cast<std::byte>(c));
        return *this;
    }
    ByteWriter& raw(std::span<const std::byte> b) {
        out_.insert(out_.end(), b.begin(), b.end());
        return *this;
    }
    ByteWriter& zeros(std::size_t n) {
        out_.insert(out_.end(), n, std::byte{0});
        return *this;
    }
    // Writes seven bits per byte, lowest bits first, setting the high bit while more bytes follow.
    // For example, 300 becomes 0xAC 0x02, and 0 becomes a single 0x00.
    ByteWriter& uleb(std::uint64_t v) {
        do {
            std::uint8_t b = v & 0x7f;
            v >>= 7;
            if (v != 0) b |= 0x80;
            u8(b);
        } while (v != 0);
        return *this;
    }
    // 0x0B, ULEB128 length, bytes.
    ByteWriter& str(std::string_view s) { return u8(0x0b).uleb(s.size()).raw(s); }
    // Marker 0x00 with no length after it, unlike `str("")`, which writes 0x0B 0x00.
    ByteWriter& empty_str() { return u8(0x00); }
    const Bytes& bytes() const { return out_; }
    // Moves the buffer out instead of copying it; the writer is not read again after this in the
    // shown code.
    Bytes take() { return std::move(out_); }
    std::size_t size() const { return out_.size(); }

private:
    template <class T>
    ByteWriter& put(T v) {
        // Copies the value's object bytes as they are, so the output uses the host's byte order.
        std::byte b[sizeof(T)];
        std::memcpy(b, &v, sizeof(T));
        out_.insert(out_.end(), b, b + sizeof(T));
        return *this;
    }
    Bytes out_;
};

// ---- osu!.db -----------------------------------------------------------------

struct DbRecord {
    std::string md5{};
    std::string osu_file_name = "map.osu";
    std::string folder_name = "1 Artist - Title";
    // The same count is written into all four lists of a record.
    std::uint32_t star_ratings = 2;  // pairs in each of the four lists
    std::uint32_t timing_points = 2;
    // The same marker byte is written both before and after each pair's index.
    std::uint8_t star_marker = 0x08;  // the value of the pair's marker bytes
};

// Each pair is marker, i32 index, marker, then an f32 from 20250107 or an f64 before it. That
// makes 10 or 14 bytes per pair, the 4-byte difference the layout tests count.
inline void write_db_star_list(ByteWriter& w, std::int32_t version, std::uint32_t count, std::uint8_t marker) {
    w.u32(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        w.u8(marker).i32(static_cast<std::int32_t>(i)).u8(marker);
        if (version >= 20250107) w.f32(3.5f);
        else w.f64(3.5);
    }
}

inline Bytes db_record_bytes(std::int32_t version, const DbRecord& r) {
    ByteWriter w;
    // From 20140609 the four difficulty values are f32 instead of u8, and the four star-rating
    // lists are present.
    const bool floats = version >= 20140609;
    w.str("Artist").str("Artist U").str("Title").str("Title U").str("Creator").str("Hard").str("audio.mp3");
    w.str(r.md5).str(r.osu_file_name);
    w.u8(4).u16(100).u16(20).u16(0).i64(637000000000000000);
    if (floats) w.f32(8).f32(4).f32(7).f32(8);
    else w.u8(8).u8(4).u8(7).u8(8);
    w.f64(1.4);
    if (floats)
        for (int mode = 0; mode < 4; ++mode) write_db_star_list(w, version, r.star_ratings, r.star_marker);
    w.i32(120000).i32(125000).i32(40000);
    w.u32(r.timing_points);
    for (std::uint32_t i = 0; i < r.timing_points; ++i) w.f64(500.0).f64(1000.0 + i).u8(1);
    w.i32(1).i32(2).i32(0);
    w.u8(9).u8(9).u8(9).u8(9);
    w.u16(0).f32(0.7f).u8(3);
    w.str("Source").str("tag1 tag2").u16(0).empty_str();
    w.u8(0).i64(0).u8(0);
    w.str(r.folder_name);
    w.i64(0).u8(0).u8(0).u8(0).u8(0).u8(0);
    // Only the older byte layout has this extra u16.
    if (!floats) w.u16(0);
    w.i32(0).u8(0);
    // Before 20191106, each record begins with an i32 holding the size of the bytes after it, not
    // counting the prefix itself.
    if (version < 20191106) {
        ByteWriter sized;
        sized.i32(static_cast<std::int32_t>(w.size())).raw(w.bytes());
        return sized.take();
    }
    return w.take();
}

// The count is written at both of its positions, so an overridden count changes both fields
// together.
inline Bytes db_header_bytes(std::int32_t version, std::int32_t count) {
    ByteWriter w;
    w.i32(version).i32(count).u8(1).i64(0).str("player");
    w.i32(count);
    return w.take();
}

// A database holding `records`; `count` overrides the stored record count.
inline Bytes make_osu_db(std::int32_t version, const std::vector<DbRecord>& records,
                         std::optional<std::int32_t> count = std::nullopt) {
    ByteWriter w;
    // `count` lets the header claim more, fewer or negative records than are actually written
    // after it.
    w.raw(db_header_bytes(version, count.value_or(static_cast<std::int32_t>(records.size()))));
    for (const DbRecord& r : records) w.raw(db_record_bytes(version, r));
    return w.take();
}

// ---- replays -----------------------------------------------------------------

struct ReplaySpec {
    std::uint8_t mode = 3;
    std::string beatmap_md5 = "0123456789abcdef0123456789abcdef";
    std::string player = "player";
    std::int16_t count_300 = 400, count_100 = 30, count_50 = 10, count_geki = 500, count_katu = 50, count_miss = 10;
    std::int32_t score = 987654;
    std::int16_t max_combo = 1234;
    std::uint32_t mods = 0;
    // Setting `data_length` and `data_bytes` apart builds replays whose stored length does not
    // match their contents.
    std::int32_t data_length = 4;  // as stored
    std::size_t data_bytes = 4;    // bytes actually written after it
    Bytes tail = bytes_of({0x39, 0x30, 0, 0, 0, 0, 0, 0});  // online score id 12345
};

inline Bytes make_replay(const ReplaySpec& s) {
    ByteWriter w;
    // The version field is fixed at 20210316 whatever the spec holds.
    w.u8(s.mode).i32(20210316).str(s.beatmap_md5).str(s.player).str("replaymd5");
    w.i16(s.count_300).i16(s.count_100).i16(s.count_50).i16(s.count_geki).i16(s.count_katu).i16(s.count_miss);
    w.i32(s.score).i16(s.max_combo).u8(1).u32(s.mods).str("0|1,").i64(637000000000000000);
    w.i32(s.data_length).zeros(s.data_bytes);
    w.raw(s.tail);
    return w.take();
}

// ---- files -------------------------------------------------------------------

class TempDir {
public:
    TempDir() : path_(test::make_temp_dir("ravo-osu-test")) {}
    ~TempDir() {
#ifndef _WIN32
        // One shared error code ends the walk at the first failure; per-entry errors in `ignored`
        // are dropped.
        std::error_code ec;
        // Make every folder writable again so a test that locked one down
        // still cleans up. (Windows keeps no such modes, and there the walk
        // would follow links to folders.)
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            std::error_code ignored;
            if (it->is_directory(ignored) && !it->is_symlink(ignored))
                std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::add, ignored);
        }
#endif
        // Runs whether or not the permission walk completed.
        test::remove_tree(path_);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

private:
    std::filesystem::path path_{};
};

inline void write_file(const std::filesystem::path& path, std::span<const std::byte> bytes) {
    // Parent folders are created first, so callers can write nested paths directly.
    std::filesystem::create_directories(path.parent_path());
    // The file is truncated, so rewriting a shorter prefix to the same path leaves no old tail
    // behind.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void write_file(const std::filesystem::path& path, std::string_view text) {
    write_file(path, std::span<const std::byte>(reinterpret_cast<const std::byte*>(text.data()), text.size()));
}

inline Bytes read_bytes_file(const std::filesystem::path& path) {
    std::string s = test::read_file(path);
    Bytes out(s.size());
    std::memcpy(out.data(), s.data(), s.size());
    return out;
}

// A minimal osu!mania .osu text.
inline std::string osu_text(std::string_view title, int keys, int normal_notes, int long_notes,
                            std::int64_t beatmap_id = 100, std::int64_t set_id = 10) {
    // Normal notes start at time 1000 with type 1, and long notes start at 5000 with type 128 and
    // end time 6000. `keys` is written as an integer `CircleSize`.
    std::string s = "osu file format v14\n\n[General]\nMode: 3\n\n[Metadata]\nTitle:" + std::string(title) +
                    "\nArtist:Artist\nVersion:Hard\nBeatmapID:" + std::to_string(beatmap_id) +
                    "\nBeatmapSetID:" + std::to_string(set_id) + "\n\n[Difficulty]\nCircleSize:" +
                    std::to_string(keys) + "\n\n[HitObjects]\n";
    for (int i = 0; i < normal_notes; ++i) s += "64,192," + std::to_string(1000 + i) + ",1,0,0:0:0:0:\n";
    for (int i = 0; i < long_notes; ++i) s += "192,192," + std::to_string(5000 + i) + ",128,0,6000:0:0:0:0:\n";
    return s;
}

}  // namespace ravo::osu_stable::testing
