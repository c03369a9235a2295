#pragma once

// A reader of the resource section of a PE (Windows) program file, written
// from the PE/COFF format description, for the tests that check what the
// build put into the Windows programs. Portable C++: no Win32 call.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravo::testing {

// One resource: its numeric type, numeric name and language, and its bytes.
// Resources named by text rather than number are left out.
struct PeResource {
    std::uint16_t type = 0;
    std::uint16_t id = 0;
    std::uint16_t language = 0;
    std::string data;
};

// Every numbered resource of a PE32+ program, or an error text saying which
// structure is damaged or runs past the end of the file.
struct PeResources {
    std::vector<PeResource> resources;
    std::string error;
};
PeResources read_pe_resources(std::string_view file);

// One node of a version block (VS_VERSIONINFO and its children): the key,
// the value (text values as UTF-8, binary ones as raw bytes) and the
// children, in order.
struct VersionNode {
    std::string key;
    std::string value;
    bool is_text = false;
    std::vector<VersionNode> children;
    const VersionNode* child(std::string_view key) const;
};
std::optional<VersionNode> parse_version_block(std::string_view data);

}  // namespace ravo::testing
