#include "support/digest.h"

#include <gtest/gtest.h>

#include "osu_fixtures.h"
#include "test_support/os_errors.h"

namespace ravo::digest {
namespace {

TEST(Digest, KnownVectors) {
    EXPECT_EQ(md5_hex(std::string_view("")), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5_hex(std::string_view("abc")), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(sha256_hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex(std::string_view("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Digest, PiecesEqualTheWhole) {
    std::string text(10000, 'q');
    Hasher h(Algorithm::sha256);
    for (std::size_t i = 0; i < text.size(); i += 333) h.update(std::string_view(text).substr(i, 333));
    EXPECT_EQ(h.finish_hex(), sha256_hex(text));
}

TEST(Digest, Files) {
    ravo::osu_stable::testing::TempDir tmp;
    std::string big(600000, 'b');  // several read chunks
    ravo::osu_stable::testing::write_file(tmp / "big", big);
    EXPECT_EQ(file_md5_hex(tmp / "big").value(), md5_hex(big));
    EXPECT_EQ(file_sha256_hex(tmp / "big").value(), sha256_hex(big));
    EXPECT_EQ(file_md5_hex(tmp / "missing").error(), (AppError{ErrorKind::io, ravo::test::os_error_text(ENOENT, 2)}));
    EXPECT_EQ(file_sha256_hex(tmp.path()).error(), (AppError{ErrorKind::io, ravo::test::os_error_text(EISDIR, 5)}));
}

}  // namespace
}  // namespace ravo::digest
