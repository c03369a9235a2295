/*
 * Computes MD5 and SHA-256 digests through OpenSSL's EVP interface. Hasher owns one EVP context,
 * fed through update and read once by finish_hex. The in-memory helpers build a Hasher, update it
 * once and finish. File digests stream the file through a Hasher in 64 KiB chunks and check the
 * test failure hook before the open and before each read.
 */
#include "support/digest.h"

#include <cerrno>
#include <cstdlib>

#include <openssl/evp.h>

#include "support/digest_testing.h"
#include "support/file_access.h"
#include "support/injected_failure.h"

namespace ravo::digest {
namespace {

// Any value other than md5 selects SHA-256.
const EVP_MD* algorithm_md(Algorithm algorithm) {
    return algorithm == Algorithm::md5 ? EVP_md5() : EVP_sha256();
}

// Two digits per byte, high nibble first: the byte 0x3c becomes "3c".
std::string hex(const unsigned char* bytes, unsigned int size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(std::size_t{size} * 2);
    for (unsigned int i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0f];
    }
    return out;
}

constexpr std::size_t chunk_size = 64 * 1024;

// One counter shared by every file digest in the process, armed by testing::fail_file_read.
InjectedFailure injected_failure;

}  // namespace

struct Hasher::Impl {
    EVP_MD_CTX* ctx = nullptr;
    ~Impl() { EVP_MD_CTX_free(ctx); }
};

// EVP_DigestInit_ex only fails on allocation failure or a missing provider
// for MD5/SHA-256, neither of which a running process can recover from.
Hasher::Hasher(Algorithm algorithm) : impl_(std::make_unique<Impl>()) {
    impl_->ctx = EVP_MD_CTX_new();
    if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, algorithm_md(algorithm), nullptr) != 1) std::abort();
}

Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::update(std::span<const std::byte> bytes) {
    // Empty input is skipped, so update costs nothing for it.
    if (!bytes.empty()) EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size());
}

void Hasher::update(std::string_view bytes) {
    if (!bytes.empty()) EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size());
}

std::string Hasher::finish_hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // size becomes the digest length: 16 bytes for MD5 and 32 for SHA-256, which gives 32 or 64
    // hex digits.
    EVP_DigestFinal_ex(impl_->ctx, out, &size);
    return hex(out, size);
}

std::string md5_hex(std::span<const std::byte> bytes) {
    Hasher h(Algorithm::md5);
    h.update(bytes);
    return h.finish_hex();
}

std::string md5_hex(std::string_view bytes) {
    Hasher h(Algorithm::md5);
    h.update(bytes);
    return h.finish_hex();
}

std::string sha256_hex(std::span<const std::byte> bytes) {
    Hasher h(Algorithm::sha256);
    h.update(bytes);
    return h.finish_hex();
}

std::string sha256_hex(std::string_view bytes) {
    Hasher h(Algorithm::sha256);
    h.update(bytes);
    return h.finish_hex();
}

Result<std::string> file_digest_hex(const std::filesystem::path& path, Algorithm algorithm) {
    // This check is step 0 of an armed injection; the check before the first read is step 1, and
    // so on.
    if (injected_failure.hit()) return std::unexpected(io_error(errno));
    auto file = files::InputFile::open(path);  // a folder fails here
    if (!file) return std::unexpected(file.error());
    Hasher h(algorithm);
    // Not zero-filled and small enough for the heap to hand back the same
    // memory on the next call: hashing thousands of files costs no fresh pages.
    std::unique_ptr<std::byte[]> buffer(new std::byte[chunk_size]);
    for (;;) {
        if (injected_failure.hit()) return std::unexpected(io_error(errno));
        auto n = file->read(buffer.get(), chunk_size);
        if (!n) return std::unexpected(n.error());
        // InputFile::read returns 0 only at the end of the file, so the loop stops only there or
        // on an error.
        if (*n == 0) break;
        h.update(std::span<const std::byte>(buffer.get(), *n));
    }
    return h.finish_hex();
}

Result<std::string> file_md5_hex(const std::filesystem::path& path) { return file_digest_hex(path, Algorithm::md5); }

namespace testing {
// n counts from 0; -1 turns injection off.
void fail_file_read(int n) { injected_failure.arm(n); }
}  // namespace testing

Result<std::string> file_sha256_hex(const std::filesystem::path& path) {
    return file_digest_hex(path, Algorithm::sha256);
}

}  // namespace ravo::digest
