// The data-protection API in user scope under Wine: round trips, and blobs
// that are damaged, cut short or not blobs at all refused with the fixed text.
#include "platform/secret_protector.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace ravo::platform {
namespace {

const AppError unprotect_failed{ErrorKind::config, "DPAPI CryptUnprotectData failed"};

std::vector<std::byte> bytes_of(std::string_view text) {
    auto span = std::as_bytes(std::span(text));
    return {span.begin(), span.end()};
}

TEST(WindowsDpapi, RoundTrips) {
    auto protector = make_secret_protector({});
    std::string all_bytes;
    for (int i = 0; i < 256; ++i) all_bytes += static_cast<char>(i);
    const std::string secrets[] = {
        "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig",
        "  spaces kept  ",
        "https://discord.com/api/webhooks/1/\xc3\xa9\xe6\x97\xa5",
        all_bytes,
        std::string(100000, 'x'),
    };
    for (const auto& secret : secrets) {
        SCOPED_TRACE(secret.substr(0, 40));
        const auto plain = bytes_of(secret);
        auto blob = protector->protect(plain);
        ASSERT_TRUE(blob) << blob.error().display();
        EXPECT_GT(blob->size(), plain.size());
        // Opaque: the text does not show through.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(blob->data()), blob->size()).find(secret.substr(0, 16)),
                  std::string::npos);
        auto back = protector->unprotect(*blob);
        ASSERT_TRUE(back) << back.error().display();
        EXPECT_EQ(*back, plain);
    }
    // Two protections of one text differ (a fresh salt each time) and both read back.
    auto first = protector->protect(bytes_of("token"));
    auto second = protector->protect(bytes_of("token"));
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(protector->unprotect(*second), bytes_of("token"));
}

TEST(WindowsDpapi, RefusesWhatIsNotAnIntactBlob) {
    auto protector = make_secret_protector({});
    auto blob = protector->protect(bytes_of("refresh-token-value"));
    ASSERT_TRUE(blob);

    std::vector<std::vector<std::byte>> refused;
    for (std::size_t at : {blob->size() / 2, blob->size() - 1}) {
        auto flipped = *blob;
        flipped[at] ^= std::byte{0x01};
        refused.push_back(flipped);
    }
    refused.emplace_back(blob->begin(), blob->end() - 1);  // cut short
    refused.emplace_back(blob->begin(), blob->begin() + 20);
    refused.push_back(bytes_of("not a protected blob at all, only text"));
    refused.push_back({});
    for (std::size_t i = 0; i < refused.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(protector->unprotect(refused[i]), std::unexpected(unprotect_failed));
    }
    EXPECT_EQ(protector->unprotect(*blob), bytes_of("refresh-token-value"));  // the intact one still reads
}

}  // namespace
}  // namespace ravo::platform
