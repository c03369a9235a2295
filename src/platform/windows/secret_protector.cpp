#include "platform/secret_protector.h"

#include <windows.h>
#include <dpapi.h>

#include <limits>

namespace ravo::platform {
namespace {

// The data-protection API in user scope: no entropy, no description, no
// prompt, never a dialog. Only the same Windows user reads a blob back.
class DpapiProtector final : public SecretProtector {
protected:
    Result<std::vector<std::byte>> protect_impl(std::span<const std::byte> plain) override {
        return call(plain, [](DATA_BLOB* in, DATA_BLOB* out) {
            return ::CryptProtectData(in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, out);
        });
    }

    Result<std::vector<std::byte>> unprotect_impl(std::span<const std::byte> blob) override {
        return call(blob, [](DATA_BLOB* in, DATA_BLOB* out) {
            return ::CryptUnprotectData(in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, out);
        });
    }

private:
    template <class Call>
    static Result<std::vector<std::byte>> call(std::span<const std::byte> input, Call crypt) {
        if (input.size() > std::numeric_limits<DWORD>::max()) return fail(ErrorKind::config, "too large");
        DATA_BLOB in{static_cast<DWORD>(input.size()),
                     reinterpret_cast<BYTE*>(const_cast<std::byte*>(input.data()))};
        DATA_BLOB out{};
        if (!crypt(&in, &out)) return fail(ErrorKind::config, "data protection call failed");
        std::vector<std::byte> result(reinterpret_cast<const std::byte*>(out.pbData),
                                      reinterpret_cast<const std::byte*>(out.pbData) + out.cbData);
        // The system allocated the output; it is ours to release.
        ::LocalFree(out.pbData);
        return result;
    }
};

}  // namespace

std::unique_ptr<SecretProtector> make_secret_protector(const std::filesystem::path&) {
    return std::make_unique<DpapiProtector>();
}

}  // namespace ravo::platform
