/*
 * Runs the platform's protect_impl or unprotect_impl and turns every failure into one fixed
 * `config` error, whatever its cause. A successful result passes through unchanged.
 */
#include "platform/secret_protector.h"

namespace ravo::platform {

Result<std::vector<std::byte>> SecretProtector::protect(std::span<const std::byte> plain) {
    auto blob = protect_impl(plain);
    // The implementation's own error text is dropped here.
    if (!blob) return fail(ErrorKind::config, "DPAPI CryptProtectData failed");
    return blob;
}

Result<std::vector<std::byte>> SecretProtector::unprotect(std::span<const std::byte> blob) {
    // No protected blob is empty, whatever the implementation.
    if (blob.empty()) return fail(ErrorKind::config, "DPAPI CryptUnprotectData failed");
    auto plain = unprotect_impl(blob);
    if (!plain) return fail(ErrorKind::config, "DPAPI CryptUnprotectData failed");
    return plain;
}

}  // namespace ravo::platform
