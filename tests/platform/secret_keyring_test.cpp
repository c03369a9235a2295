// The secret protector with the desktop's Secret Service: run by
// with_session_bus.sh on a private bus with an unlocked gnome-keyring.
#include "platform/secret_protector.h"

#include <array>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/scratch.h"
#include "test_support/file_contents.h"

namespace ravo::platform {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

const SecretSchema* schema() {
    static const SecretSchema s = [] {
        SecretSchema out{};
        out.name = "gg.ravo.DesktopClient.ProtectionKey";
        out.flags = SECRET_SCHEMA_NONE;
        out.attributes[0].name = "folder";
        out.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return out;
    }();
    return &s;
}

// The key the keyring holds for `folder`, as hex text, if any.
std::optional<std::string> keyring_key(const fs::path& folder) {
    GError* error = nullptr;
    gchar* text = secret_password_lookup_sync(schema(), nullptr, &error, "folder", folder.c_str(), nullptr);
    EXPECT_EQ(error, nullptr) << (error ? error->message : "");
    if (error) g_error_free(error);
    if (!text) return std::nullopt;
    std::string out(text);
    secret_password_free(text);
    return out;
}

std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text)); }
std::string text_of(const std::vector<std::byte>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

using Key = std::array<unsigned char, 32>;

std::string hex_of(const Key& key) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : key) out += {digits[b >> 4], digits[b & 0x0f]};
    return out;
}

// A key file as a build without the Secret Service left it, and a blob
// sealed under that key in the blob format (version 1, nonce, text, tag).
Key write_key_file(const fs::path& dir) {
    Key key{};
    RAND_bytes(key.data(), static_cast<int>(key.size()));
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all);
    {
        std::ofstream out(dir / "protection.key", std::ios::binary);
        out.write(reinterpret_cast<const char*>(key.data()), key.size());
    }
    fs::permissions(dir / "protection.key", fs::perms::owner_read | fs::perms::owner_write);
    return key;
}

std::vector<std::byte> seal_with(const Key& key, std::string_view plain) {
    std::vector<unsigned char> blob(1 + 12 + plain.size() + 16);
    blob[0] = 1;
    RAND_bytes(blob.data() + 1, 12);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), blob.data() + 1);
    EVP_EncryptUpdate(ctx, nullptr, &len, blob.data(), 1);
    EVP_EncryptUpdate(ctx, blob.data() + 13, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                      static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, blob.data() + 13 + plain.size(), &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, blob.data() + 13 + plain.size());
    EVP_CIPHER_CTX_free(ctx);
    auto* first = reinterpret_cast<const std::byte*>(blob.data());
    return {first, first + blob.size()};
}

std::string opened(const fs::path& dir, const std::vector<std::byte>& blob) {
    auto plain = make_secret_protector(dir)->unprotect(blob);
    EXPECT_TRUE(plain) << plain.error().display();
    return plain ? text_of(*plain) : "";
}

std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}));
}

TEST(SecretKeyring, KeepsANewKeyInTheKeyringAndNoneBesideTheBlobs) {
    ScratchDir scratch;
    const fs::path dir = scratch / "secrets";
    auto blob = make_secret_protector(dir)->protect(bytes_of("token"));
    ASSERT_TRUE(blob) << blob.error().display();
    // A copy of the folder holds nothing that opens the blob.
    EXPECT_FALSE(fs::exists(dir / "protection.key"));
    EXPECT_EQ(entries(dir), 0u);
    auto stored = keyring_key(dir);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), 64u);
    EXPECT_EQ(opened(dir, *blob), "token");
    // Later protects keep the key.
    auto second = make_secret_protector(dir)->protect(bytes_of("second"));
    ASSERT_TRUE(second);
    EXPECT_EQ(keyring_key(dir), stored);
    EXPECT_EQ(opened(dir, *second), "second");
    EXPECT_EQ(opened(dir, *blob), "token");
}

TEST(SecretKeyring, MovesAnExistingKeyFileIntoTheKeyring) {
    // Blobs from before the Secret Service kept the key stay readable, on
    // the first load (unprotect) as on the first store (protect).
    for (bool load_first : {true, false}) {
        SCOPED_TRACE(load_first ? "first a load" : "first a store");
        ScratchDir scratch;
        const fs::path dir = scratch / "secrets";
        const Key key = write_key_file(dir);
        const auto old_blob = seal_with(key, "old token");
        if (load_first) {
            EXPECT_EQ(opened(dir, old_blob), "old token");
        } else {
            ASSERT_TRUE(make_secret_protector(dir)->protect(bytes_of("new")));
        }
        EXPECT_EQ(keyring_key(dir), hex_of(key));
        EXPECT_FALSE(fs::exists(dir / "protection.key"));
        EXPECT_EQ(opened(dir, old_blob), "old token");
        auto fresh = make_secret_protector(dir)->protect(bytes_of("fresh"));
        ASSERT_TRUE(fresh);
        EXPECT_EQ(opened(dir, *fresh), "fresh");
    }
}

TEST(SecretKeyring, KeepsAKeyFileThatHoldsAnotherKey) {
    // A key file made while the keyring did not answer (locked, away) beside
    // a key in the keyring: blobs of both stay readable, and the file stays.
    ScratchDir scratch;
    const fs::path dir = scratch / "secrets";
    auto keyring_blob = make_secret_protector(dir)->protect(bytes_of("keyring token"));
    ASSERT_TRUE(keyring_blob);
    const Key file_key = write_key_file(dir);
    const auto file_blob = seal_with(file_key, "file token");
    EXPECT_EQ(opened(dir, *keyring_blob), "keyring token");
    EXPECT_EQ(opened(dir, file_blob), "file token");
    EXPECT_TRUE(fs::exists(dir / "protection.key"));
    EXPECT_NE(keyring_key(dir), hex_of(file_key));
}

TEST(SecretKeyring, EachFolderHasAKeyOfItsOwn) {
    ScratchDir mine, theirs;
    auto blob = make_secret_protector(theirs / "secrets")->protect(bytes_of("their token"));
    ASSERT_TRUE(blob);
    ASSERT_TRUE(make_secret_protector(mine / "secrets")->protect(bytes_of("my token")));
    EXPECT_NE(keyring_key(mine / "secrets"), keyring_key(theirs / "secrets"));
    EXPECT_EQ(make_secret_protector(mine / "secrets")->unprotect(*blob),
              std::unexpected(AppError{ErrorKind::config, "DPAPI CryptUnprotectData failed"}));
}

}  // namespace
}  // namespace ravo::platform
