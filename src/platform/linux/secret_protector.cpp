#include "platform/secret_protector.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/linux/unique_fd.h"
#include "platform/private_dir.h"

// The stand-in for the Windows data-protection API. A blob is
//   version (1 byte, 1) | nonce (12 bytes) | ciphertext | GCM tag (16 bytes)
// sealed with AES-256-GCM under the user's key; the version byte is also
// authenticated, so a blob can't be relabelled. The key is 32 random bytes
// in `protection.key` (mode 0600) of the key folder. It is made on the first
// protect and never replaced: replacing it would make every stored secret
// unreadable. No key is ever built into the program.

namespace ravo::platform {
namespace {

namespace fs = std::filesystem;

constexpr unsigned char blob_version = 1;
constexpr std::size_t key_size = 32;
constexpr std::size_t nonce_size = 12;
constexpr std::size_t tag_size = 16;
constexpr std::size_t blob_overhead = 1 + nonce_size + tag_size;
constexpr const char* key_file_name = "protection.key";

struct Key {
    std::array<unsigned char, key_size> bytes{};
    Key() = default;
    Key(const Key&) = default;
    Key& operator=(const Key&) = default;
    ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

AppError failure(std::string what) { return AppError{ErrorKind::config, std::move(what)}; }

Result<void> read_exactly(int fd, unsigned char* out, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::read(fd, out, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(io_error(errno));
        if (n == 0) return std::unexpected(failure("key file is short"));
        out += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

Result<void> write_all(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(io_error(errno));
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

// The key file must be a regular file (not a symlink) of the current user
// holding exactly the key. A mode that lets others in is narrowed to 0600.
Result<Key> read_key(const fs::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(io_error(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(failure("key file is not a regular file"));
    if (st.st_uid != ::geteuid()) return std::unexpected(failure("key file belongs to another user"));
    if (st.st_size != static_cast<off_t>(key_size)) return std::unexpected(failure("key file has the wrong size"));
    if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) return std::unexpected(io_error(errno));
    Key key;
    if (auto read = read_exactly(fd.get(), key.bytes.data(), key.bytes.size()); !read)
        return std::unexpected(read.error());
    return key;
}

std::string random_suffix() {
    std::array<unsigned char, 8> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0f];
    }
    return out;
}

// The new key is written whole to a temporary file and linked into place.
// link(2) never replaces an existing file, so when two first uses race, one
// key wins and the other caller reads it; nobody ever sees half a key file.
Result<Key> create_key(const fs::path& dir, const fs::path& file) {
    if (auto made = create_private_dir(dir); !made) return std::unexpected(made.error());
    Key key;
    if (RAND_bytes(key.bytes.data(), static_cast<int>(key.bytes.size())) != 1)
        return std::unexpected(failure("no random bytes"));
    const std::string suffix = random_suffix();
    if (suffix.empty()) return std::unexpected(failure("no random bytes"));
    const fs::path temp = dir / ("." + std::string(key_file_name) + "." + suffix + ".tmp");

    {
        UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.valid()) return std::unexpected(io_error(errno));
        Result<void> written = write_all(fd.get(), key.bytes.data(), key.bytes.size());
        if (written && ::fchmod(fd.get(), 0600) != 0) written = std::unexpected(io_error(errno));
        if (written && ::fsync(fd.get()) != 0) written = std::unexpected(io_error(errno));
        if (!written) {
            ::unlink(temp.c_str());
            return std::unexpected(written.error());
        }
    }
    const int linked = ::link(temp.c_str(), file.c_str());
    const int link_errno = errno;
    ::unlink(temp.c_str());
    if (linked != 0) {
        if (link_errno == EEXIST) return read_key(file);
        return std::unexpected(io_error(link_errno));
    }
    if (UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir_fd.valid())
        ::fsync(dir_fd.get());
    return key;
}

Result<Key> read_or_create_key(const fs::path& dir, const fs::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 && errno == ENOENT) return create_key(dir, file);
    return read_key(file);
}

class CipherContext {
public:
    CipherContext() : ctx_(EVP_CIPHER_CTX_new()) {}
    CipherContext(const CipherContext&) = delete;
    CipherContext& operator=(const CipherContext&) = delete;
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx_); }
    EVP_CIPHER_CTX* get() const { return ctx_; }

private:
    EVP_CIPHER_CTX* ctx_;
};

const unsigned char* bytes_of(std::span<const std::byte> bytes) {
    return reinterpret_cast<const unsigned char*>(bytes.data());
}

Result<std::vector<std::byte>> seal(const Key& key, std::span<const std::byte> plain) {
    if (plain.size() > static_cast<std::size_t>(INT_MAX) - blob_overhead)
        return std::unexpected(failure("secret too large"));
    std::vector<std::byte> blob(blob_overhead + plain.size());
    auto* out = reinterpret_cast<unsigned char*>(blob.data());
    out[0] = blob_version;
    unsigned char* nonce = out + 1;
    unsigned char* cipher = nonce + nonce_size;
    unsigned char* tag = cipher + plain.size();
    if (RAND_bytes(nonce, static_cast<int>(nonce_size)) != 1) return std::unexpected(failure("no random bytes"));

    CipherContext ctx;
    int len = 0;
    if (ctx.get() == nullptr ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, &blob_version, 1) != 1)
        return std::unexpected(failure("cipher set-up failed"));
    if (!plain.empty() &&
        EVP_EncryptUpdate(ctx.get(), cipher, &len, bytes_of(plain), static_cast<int>(plain.size())) != 1)
        return std::unexpected(failure("encryption failed"));
    int tail = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), cipher + plain.size(), &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_size), tag) != 1)
        return std::unexpected(failure("encryption failed"));
    return blob;
}

Result<std::vector<std::byte>> open_sealed(const Key& key, std::span<const std::byte> blob) {
    const unsigned char* in = bytes_of(blob);
    if (blob.size() < blob_overhead) return std::unexpected(failure("blob too short"));
    if (in[0] != blob_version) return std::unexpected(failure("unknown blob version"));
    const unsigned char* nonce = in + 1;
    const unsigned char* cipher = nonce + nonce_size;
    const std::size_t cipher_size = blob.size() - blob_overhead;
    std::array<unsigned char, tag_size> tag{};
    std::memcpy(tag.data(), cipher + cipher_size, tag_size);

    std::vector<std::byte> plain(cipher_size);
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    CipherContext ctx;
    int len = 0;
    if (ctx.get() == nullptr ||
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, &blob_version, 1) != 1)
        return std::unexpected(failure("cipher set-up failed"));
    if (cipher_size > 0 &&
        EVP_DecryptUpdate(ctx.get(), out, &len, cipher, static_cast<int>(cipher_size)) != 1)
        return std::unexpected(failure("decryption failed"));
    int tail = 0;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_size), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out + cipher_size, &tail) <= 0) {
        // Never hand out, or leave lying in memory, bytes that failed to authenticate.
        OPENSSL_cleanse(plain.data(), plain.size());
        return std::unexpected(failure("blob failed to authenticate"));
    }
    return plain;
}

class LinuxSecretProtector final : public SecretProtector {
public:
    explicit LinuxSecretProtector(fs::path key_dir) : key_dir_(std::move(key_dir)) {}

protected:
    Result<std::vector<std::byte>> protect_impl(std::span<const std::byte> plain) override {
        auto key = read_or_create_key(key_dir_, key_dir_ / key_file_name);
        if (!key) return std::unexpected(key.error());
        return seal(*key, plain);
    }

    Result<std::vector<std::byte>> unprotect_impl(std::span<const std::byte> blob) override {
        // A missing key is a failure: no blob can have been made without it.
        auto key = read_key(key_dir_ / key_file_name);
        if (!key) return std::unexpected(key.error());
        return open_sealed(*key, blob);
    }

private:
    fs::path key_dir_;
};

}  // namespace

std::unique_ptr<SecretProtector> make_secret_protector(const std::filesystem::path& key_dir) {
    return std::make_unique<LinuxSecretProtector>(key_dir);
}

}  // namespace ravo::platform
