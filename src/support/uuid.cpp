#include "support/uuid.h"

#include <array>
#include <cstdlib>

#include <openssl/rand.h>

#include "support/text.h"

namespace ravo::uuid {
namespace {

std::array<unsigned char, 16> random_v4() {
    std::array<unsigned char, 16> b{};
    // RAND_bytes only fails when the system's entropy source is broken; no
    // id may be made from a predictable source, so that is fatal.
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) std::abort();
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    return b;
}

}  // namespace

std::string v4_simple() {
    auto b = random_v4();
    return text::hex_encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

std::string v4() {
    std::string s = v4_simple();
    return s.substr(0, 8) + "-" + s.substr(8, 4) + "-" + s.substr(12, 4) + "-" + s.substr(16, 4) + "-" + s.substr(20);
}

}  // namespace ravo::uuid
