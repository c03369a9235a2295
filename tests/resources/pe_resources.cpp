/*
 * Reads a PE32+ program held in memory and turns it into a flat list of numbered resources. It
 * checks the DOS and PE headers, maps relative virtual addresses to file offsets through the
 * section table, and walks the type, name and language directories. Separately, it parses a
 * version block into a tree of keyed nodes. Every read is range-checked with fits before le
 * indexes the view, so a truncated or damaged file yields an error text or nullopt. utf8_of
 * converts the UTF-16 keys and text values.
 */
#include "resources/pe_resources.h"

#include <cstddef>
#include <functional>

namespace ravo::testing {
namespace {

// Assembles a little-endian value from its highest byte down: the bytes 34 12 with bytes = 2 give
// 0x1234. There is no bounds check, so callers check with fits first.
std::uint32_t le(std::string_view b, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

// Tested as n <= size - at after at <= size, so at + n can never overflow.
bool fits(std::string_view b, std::size_t at, std::size_t n) { return at <= b.size() && n <= b.size() - at; }

// One section table row: its start address, its raw data size and where that data sits in the
// file.
struct Section {
    std::uint32_t rva = 0, size = 0, file_offset = 0;
};

// UTF-16LE code units to UTF-8 (no surrogate pairs in the texts we check,
// but they are joined all the same).
std::string utf8_of(std::u16string_view units) {
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        std::uint32_t c = units[i];
        // A high surrogate is joined with the unit after it, for example d83d de00 becomes
        // 0x1f600.
        if (c >= 0xd800 && c < 0xdc00 && i + 1 < units.size()) c = 0x10000 + ((c - 0xd800) << 10) + (units[++i] - 0xdc00);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xc0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xe0 | c >> 12);
            out += static_cast<char>(0x80 | (c >> 6 & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | c >> 18);
            out += static_cast<char>(0x80 | (c >> 12 & 0x3f));
            out += static_cast<char>(0x80 | (c >> 6 & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    return out;
}

// Rounds up to a multiple of 4: 6 becomes 8, and 8 stays 8.
std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// A node is a 6-byte header (total length, value length, type), a zero-terminated UTF-16 key,
// padding to 4, the value, and then child nodes filling the rest of its length. On success *end is
// at + length; any field running past the node gives nullopt.
std::optional<VersionNode> parse_node(std::string_view block, std::size_t at, std::size_t* end) {
    if (!fits(block, at, 6)) return std::nullopt;
    std::size_t length = le(block, at, 2), value_length = le(block, at + 2, 2), type = le(block, at + 4, 2);
    // Requiring at least 6 bytes also guarantees that each child advances p, so the child loop
    // always terminates.
    if (length < 6 || !fits(block, at, length)) return std::nullopt;
    std::size_t stop = at + length;
    VersionNode node;
    node.is_text = type == 1;
    std::size_t p = at + 6;
    std::u16string key;
    for (;; p += 2) {
        // The key's terminating zero must lie inside the node.
        if (p + 2 > stop) return std::nullopt;
        char16_t unit = static_cast<char16_t>(le(block, p, 2));
        if (unit == 0) break;
        key += unit;
    }
    node.key = utf8_of(key);
    // Steps over the key's zero unit, then pads to a 4-byte boundary.
    p = align4(p + 2);
    // A text value's length counts UTF-16 units (with its terminating zero).
    std::size_t value_bytes = node.is_text ? value_length * 2 : value_length;
    if (value_bytes > 0) {
        if (p + value_bytes > stop) return std::nullopt;
        if (node.is_text) {
            std::u16string text;
            for (std::size_t i = 0; i < value_length; ++i) text += static_cast<char16_t>(le(block, p + 2 * i, 2));
            while (!text.empty() && text.back() == 0) text.pop_back();
            node.value = utf8_of(text);
        } else {
            node.value = std::string(block.substr(p, value_bytes));
        }
        p += value_bytes;
    }
    // Children start on 4-byte boundaries and continue up to the parent's end.
    for (p = align4(p); p < stop; p = align4(p)) {
        std::size_t child_end = 0;
        auto child = parse_node(block, p, &child_end);
        if (!child) return std::nullopt;
        node.children.push_back(std::move(*child));
        p = child_end;
    }
    *end = stop;
    return node;
}

}  // namespace

// Returns the first child with that key, or nullptr if there is none.
const VersionNode* VersionNode::child(std::string_view wanted) const {
    for (const auto& c : children)
        if (c.key == wanted) return &c;
    return nullptr;
}

// The root starts at offset 0; bytes after its declared length are ignored.
std::optional<VersionNode> parse_version_block(std::string_view data) {
    std::size_t end = 0;
    return parse_node(data, 0, &end);
}

PeResources read_pe_resources(std::string_view file) {
    PeResources out;
    // Partial results are cleared, so an error always comes with an empty list.
    auto fail = [&](std::string text) {
        out.resources.clear();
        out.error = std::move(text);
        return out;
    };
    // The PE header's offset is the 4-byte field at 0x3c of the DOS header.
    if (!fits(file, 0, 0x40) || file.substr(0, 2) != "MZ") return fail("no DOS header");
    std::size_t pe = le(file, 0x3c, 4);
    // 24 bytes is the signature plus the 20-byte COFF header, which holds the section count at +6
    // and the optional header size at +20.
    if (!fits(file, pe, 24) || file.substr(pe, 4) != std::string_view("PE\0\0", 4)) return fail("no PE signature");
    std::size_t sections = le(file, pe + 6, 2), optional_size = le(file, pe + 20, 2);
    std::size_t optional = pe + 24;
    // In a PE32+ optional header the data directories start at 112. The resource entry is the
    // third 8-byte directory, so the header must reach 112 + 3 * 8.
    if (!fits(file, optional, optional_size) || optional_size < 112 + 3 * 8) return fail("optional header too short");
    if (le(file, optional, 2) != 0x20b) return fail("not a PE32+ program");
    // The count of data directories, which must include the resource entry.
    if (le(file, optional + 108, 4) < 3) return fail("no resource directory entry");
    std::uint32_t resource_rva = le(file, optional + 112 + 2 * 8, 4);
    if (resource_rva == 0) return fail("no resource section");

    std::vector<Section> table;
    std::size_t section_at = optional + optional_size;
    // Each section header is 40 bytes.
    if (!fits(file, section_at, sections * 40)) return fail("section table runs past the end");
    for (std::size_t i = 0; i < sections; ++i) {
        std::size_t s = section_at + i * 40;
        table.push_back({le(file, s + 12, 4), le(file, s + 16, 4), le(file, s + 20, 4)});
    }
    // A relative virtual address and length to the bytes of the file.
    auto bytes_at = [&](std::uint32_t rva, std::size_t n) -> std::optional<std::string_view> {
        // Finds the section containing the address and checks that n bytes fit inside it, written
        // as subtractions so nothing overflows. Example: a section at 0x3000 of size 0x200 stored
        // at file offset 0x1000 maps rva 0x3010 to file offset 0x1010.
        for (const Section& s : table)
            if (rva >= s.rva && rva - s.rva <= s.size && n <= s.size - (rva - s.rva)) {
                std::size_t at = s.file_offset + (rva - s.rva);
                if (!fits(file, at, n)) return std::nullopt;
                return file.substr(at, n);
            }
        return std::nullopt;
    };

    // Three levels of directories (type, name, language), then data entries;
    // offsets inside the tree count from the start of the resource section.
    std::uint16_t path[3] = {};
    // Set by any failing step; it stops the entry loop and, through the early returns, every
    // enclosing walk.
    bool damaged = false;
    // A directory is a 16-byte header whose named and numbered entry counts sit at 12 and 14,
    // followed by 8-byte entries.
    std::function<void(std::uint32_t, int)> walk = [&](std::uint32_t offset, int level) {
        auto head = bytes_at(resource_rva + offset, 16);
        // A subdirectory below the language level is rejected. Because each recursion raises the
        // level, offsets that point back up the tree cannot recurse without end.
        if (!head || level > 2) {
            damaged = true;
            return;
        }
        std::size_t count = le(*head, 12, 2) + le(*head, 14, 2);
        auto entries = bytes_at(resource_rva + offset + 16, count * 8);
        if (!entries) {
            damaged = true;
            return;
        }
        for (std::size_t i = 0; i < count && !damaged; ++i) {
            std::uint32_t name = le(*entries, i * 8, 4), target = le(*entries, i * 8 + 4, 4);
            if (name & 0x80000000u) continue;  // a named entry
            // Keeps this level's id so the data entry at the language level can report all three.
            path[level] = static_cast<std::uint16_t>(name);
            // The high bit marks an offset to a subdirectory rather than to a data entry.
            if (target & 0x80000000u) {
                walk(target & 0x7fffffffu, level + 1);
                continue;
            }
            auto entry = bytes_at(resource_rva + target, 16);
            // Data entries are accepted only at the language level.
            if (!entry || level != 2) {
                damaged = true;
                return;
            }
            // A data entry's address is a relative virtual address, not an offset into the
            // resource section.
            auto data = bytes_at(le(*entry, 0, 4), le(*entry, 4, 4));
            if (!data) {
                damaged = true;
                return;
            }
            out.resources.push_back({path[0], path[1], path[2], std::string(*data)});
        }
    };
    // The root directory sits at offset 0 of the resource section.
    walk(0, 0);
    if (damaged) return fail("resource tree damaged or out of the file");
    return out;
}

}  // namespace ravo::testing
