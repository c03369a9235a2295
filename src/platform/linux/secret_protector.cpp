#include "platform/secret_protector.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/file.h>

#include <mutex>
#include <optional>

#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/linux/unique_fd.h"
#include "platform/private_dir.h"
#include "support/files.h"

// The stand-in for the Windows data-protection API. A blob is
//   version (1 byte, 1) | nonce (12 bytes) | ciphertext | GCM tag (16 bytes)
// sealed with AES-256-GCM under the user's key; the version byte is also
// authenticated, so a blob can't be relabelled. The key is 32 random bytes.
// Where the desktop's Secret Service answers, it keeps the key (one item per
// key folder, in the default collection), so a copy of the folder opens
// nothing. Where none answers, the key is the file `protection.key` (mode
// 0600) of the key folder. A key file found while the Secret Service answers
// and holds no key for the folder moves into it: stored, read back, then the
// file is removed; until that succeeds the file stays and keeps working. A
// key is made on the first protect and never replaced: replacing it would
// make every stored secret unreadable. No key is ever built into the program.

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

// Temporaries of the key file as earlier builds named them
// (".protection.key.<16 hex digits>.tmp"), unlocked: any one found belongs
// to a write that was killed before its link.
bool is_old_key_temporary(const std::string& name) {
    const std::string prefix = "." + std::string(key_file_name) + ".";
    if (name.size() != prefix.size() + 16 + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - 4, 4, ".tmp") != 0)
        return false;
    for (std::size_t i = prefix.size(); i < prefix.size() + 16; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

void remove_stale_key_temporaries(const fs::path& dir) {
    files::remove_stale_temporaries(dir / key_file_name);
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (is_old_key_temporary(name) && it->symlink_status(ec).type() == fs::file_type::regular)
            ::unlink(it->path().c_str());
    }
}

Result<Key> random_key() {
    Key key;
    if (RAND_bytes(key.bytes.data(), static_cast<int>(key.bytes.size())) != 1)
        return std::unexpected(failure("no random bytes"));
    return key;
}

// The key file is written whole aside and linked into place, never over an
// existing file: when two first uses race, one key wins and the other caller
// reads it; nobody ever sees half a key file.
Result<Key> create_key_file(const fs::path& dir, const fs::path& file, const Key& key) {
    if (auto made = create_private_dir(dir); !made) return std::unexpected(made.error());
    std::string_view bytes(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size());
    auto written = files::write_new(file, bytes, fs::perms::owner_read | fs::perms::owner_write);
    if (written) return key;
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0) return read_key(file);
    return std::unexpected(written.error());
}

Result<Key> read_or_create_key(const fs::path& dir, const fs::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 && errno == ENOENT) {
        auto key = random_key();
        if (!key) return key;
        return create_key_file(dir, file, *key);
    }
    return read_key(file);
}

bool key_file_exists(const fs::path& file) {  // or any other entry: lstat only
    struct stat st {};
    return ::lstat(file.c_str(), &st) == 0;
}

// ---- The Secret Service ----------------------------------------------------

const SecretSchema* key_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "gg.ravo.DesktopClient.ProtectionKey";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0].name = "folder";
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &schema;
}

std::string hex_of(const Key& key) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : key.bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0f];
    }
    return out;
}

std::optional<Key> key_of_hex(std::string_view text) {
    if (text.size() != key_size * 2) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    Key key;
    for (std::size_t i = 0; i < key_size; ++i) {
        int high = nibble(text[2 * i]), low = nibble(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        key.bytes[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return key;
}

// What the Secret Service said about a folder's key.
struct Lookup {
    bool answered = false;  // false: no Secret Service (no bus, nobody on it, an error)
    std::optional<Key> key;
    bool malformed = false;  // an item that holds no key of ours
};

Lookup keyring_lookup(const std::string& folder) {
    GError* error = nullptr;
    gchar* text = secret_password_lookup_sync(key_schema(), nullptr, &error, "folder", folder.c_str(), nullptr);
    if (error) {
        g_error_free(error);
        return {};
    }
    Lookup found;
    found.answered = true;
    if (text) {
        found.key = key_of_hex(text);
        found.malformed = !found.key;
        secret_password_free(text);
    }
    return found;
}

bool keyring_store(const std::string& folder, const Key& key) {
    const std::string hex = hex_of(key);
    GError* error = nullptr;
    gboolean stored = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT,
                                                 "Ravo Desktop Client secret protection key", hex.c_str(), nullptr,
                                                 &error, "folder", folder.c_str(), nullptr);
    if (error) g_error_free(error);
    return stored && !error;
}

// One keyring conversation at a time in this process; the folder's lock
// (flock on the folder itself) covers other processes while a key is put
// into the keyring, so two first uses never store two keys one over the other.
std::mutex& keyring_mutex() {
    static std::mutex mutex;
    return mutex;
}

class FolderLock {
public:
    explicit FolderLock(const fs::path& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_.valid())
            while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
            }
    }

private:
    UniqueFd fd_;
};

// With the Secret Service answering and no key stored for the folder: puts
// the key file's key into the keyring (and removes the file once the keyring
// gives it back), or, with no key file and `create`, a new key. A keyring
// that takes no key leaves the file as the key's home.
Result<Key> adopt_key(const fs::path& dir, const fs::path& file, const std::string& folder, bool create) {
    if (create)
        if (auto made = create_private_dir(dir); !made) return std::unexpected(made.error());
    FolderLock lock(dir);
    Lookup again = keyring_lookup(folder);
    if (again.key) return *again.key;
    if (again.malformed) return std::unexpected(failure("keyring item holds no key"));
    const bool from_file = key_file_exists(file);
    if (!from_file && !create) return std::unexpected(failure("no key"));
    auto key = from_file ? read_key(file) : random_key();
    if (!key) return key;
    if (!again.answered || !keyring_store(folder, *key)) {
        if (from_file) return key;
        return create_key_file(dir, file, *key);
    }
    Lookup stored = keyring_lookup(folder);
    if (!stored.key || stored.key->bytes != key->bytes) {
        if (from_file) return key;
        return std::unexpected(failure("keyring did not keep the key"));
    }
    if (from_file) ::unlink(file.c_str());
    return key;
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
    explicit LinuxSecretProtector(fs::path key_dir)
        : key_dir_(std::move(key_dir)), key_file_(key_dir_ / key_file_name), folder_(fs::absolute(key_dir_).lexically_normal().string()) {}

protected:
    Result<std::vector<std::byte>> protect_impl(std::span<const std::byte> plain) override {
        auto key = protect_key();
        if (!key) return std::unexpected(key.error());
        return seal(*key, plain);
    }

    Result<std::vector<std::byte>> unprotect_impl(std::span<const std::byte> blob) override {
        // Each key that may have sealed the blob: the keyring's, and a key
        // file beside it (one made while no Secret Service answered, or one
        // that could not move into the keyring). A missing key is a failure:
        // no blob can have been made without it, so none is made here.
        std::vector<Key> keys;
        {
            std::lock_guard guard(keyring_mutex());
            Lookup found = keyring_lookup(folder_);
            if (found.key) {
                keys.push_back(*found.key);
            } else if (found.answered && !found.malformed && key_file_exists(key_file_)) {
                if (auto adopted = adopt_key(key_dir_, key_file_, folder_, false)) keys.push_back(*adopted);
            }
        }
        if (key_file_exists(key_file_)) {
            auto from_file = read_key(key_file_);
            if (!from_file && keys.empty()) return std::unexpected(from_file.error());
            if (from_file) keys.push_back(*from_file);
        }
        if (keys.empty()) return std::unexpected(failure("no key"));
        Result<std::vector<std::byte>> plain = std::unexpected(failure("no key"));
        for (const Key& key : keys)
            if ((plain = open_sealed(key, blob))) break;
        return plain;
    }

private:
    Result<Key> protect_key() {
        std::lock_guard guard(keyring_mutex());
        if (key_file_exists(key_dir_)) remove_stale_key_temporaries(key_dir_);  // the folder, when there is one
        Lookup found = keyring_lookup(folder_);
        if (found.key) return *found.key;
        if (found.malformed) return std::unexpected(failure("keyring item holds no key"));
        if (!found.answered) return read_or_create_key(key_dir_, key_file_);
        return adopt_key(key_dir_, key_file_, folder_, true);
    }

    fs::path key_dir_;
    fs::path key_file_;
    std::string folder_;
};

}  // namespace

std::unique_ptr<SecretProtector> make_secret_protector(const std::filesystem::path& key_dir) {
    return std::make_unique<LinuxSecretProtector>(key_dir);
}

}  // namespace ravo::platform
