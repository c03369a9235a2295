#pragma once

// A file's bytes, read whole and unchanged (binary mode on every OS). A file
// that cannot be opened reads as empty: the assertion that follows says what
// was expected.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace ravo::test {

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace ravo::test
