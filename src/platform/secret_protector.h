#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "support/result.h"

namespace ravo::platform {

// Protects secrets so that only the current user can read them back: the
// Windows data-protection API in user scope, or its stand-in on Linux
// (AES-256-GCM under a random per-user key, see make_secret_protector).
// Blobs are opaque; they are only ever given back to unprotect on the same
// system. Calls are synchronous and may come from any thread.
class SecretProtector {
public:
    virtual ~SecretProtector() = default;

    // Failure: `config` error "DPAPI CryptProtectData failed".
    Result<std::vector<std::byte>> protect(std::span<const std::byte> plain);
    // A blob that is too short, damaged, made under another user's key, or
    // a key that is missing or unreadable: `config` error
    // "DPAPI CryptUnprotectData failed".
    Result<std::vector<std::byte>> unprotect(std::span<const std::byte> blob);

protected:
    // Only the OS work; any error they return is reported as the fixed
    // texts above.
    virtual Result<std::vector<std::byte>> protect_impl(std::span<const std::byte> plain) = 0;
    virtual Result<std::vector<std::byte>> unprotect_impl(std::span<const std::byte> blob) = 0;
};

// `key_dir` is an owner-only folder of the user's own (the secrets folder).
// Linux: the folder's 32-byte key is kept by the desktop's Secret Service
// (libsecret) where one answers, else in the key file
// `key_dir/protection.key` (mode 0600); a key file found while the Secret
// Service answers moves into it. A key is created on the first protect and
// never overwritten; unprotect never creates one. Each call may talk to the
// Secret Service over D-Bus (and the desktop may ask the user to unlock the
// keyring), so calls can block.
// Windows ignores `key_dir`: the system keeps the user's keys.
std::unique_ptr<SecretProtector> make_secret_protector(const std::filesystem::path& key_dir);

}  // namespace ravo::platform
