#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "support/result.h"

namespace ravo::digest {

enum class Algorithm : std::uint8_t { md5, sha256 };

// An incremental digest for data that arrives in pieces (file chunks, a
// download). Not thread-safe; one instance per stream.
class Hasher {
public:
    explicit Hasher(Algorithm algorithm);
    ~Hasher();
    Hasher(Hasher&&) noexcept;
    Hasher& operator=(Hasher&&) noexcept;

    void update(std::span<const std::byte> bytes);
    void update(std::string_view bytes);
    // The digest as lower-case hex; the hasher is spent afterwards.
    std::string finish_hex();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Lower-case hex digests of bytes in memory (MD5: 32 digits, SHA-256: 64).
std::string md5_hex(std::span<const std::byte> bytes);
std::string md5_hex(std::string_view bytes);
std::string sha256_hex(std::span<const std::byte> bytes);
std::string sha256_hex(std::string_view bytes);

// The digest of a whole file, read in fixed-size chunks so memory stays
// bounded whatever the file's size. Open and read failures are `io` errors
// with the OS text.
Result<std::string> file_md5_hex(const std::filesystem::path& path);
Result<std::string> file_sha256_hex(const std::filesystem::path& path);
Result<std::string> file_digest_hex(const std::filesystem::path& path, Algorithm algorithm);

}  // namespace ravo::digest
