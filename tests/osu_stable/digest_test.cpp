/*
 * Checks the MD5 and SHA-256 helpers: one-shot hex digests, the incremental Hasher, file digests
 * with their OS error texts, and HashingWriter. HashingWriter writes bytes to a file and digests
 * them in one pass through buffers. Its tests vary the total size and the piece size around those
 * buffers, destroy writers that were never finished, and force a write failure. Digests are
 * compared as lower-case hex.
 */
#include "support/digest.h"

#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "osu_fixtures.h"
#include "support/hashing_writer.h"
#include "test_support/file_contents.h"
#include "test_support/os_errors.h"

namespace ravo::digest {
namespace {

// These are the well-known MD5 and SHA-256 digests of the empty string and "abc".
TEST(Digest, KnownVectors) {
    EXPECT_EQ(md5_hex(std::string_view("")), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5_hex(std::string_view("abc")), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(sha256_hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex(std::string_view("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// 10000 bytes in pieces of 333 give 30 full pieces and a last one of 10, because substr clamps at
// the end.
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
    // Both failures are io errors carrying the OS text: one for a missing file, one for a
    // directory.
    EXPECT_EQ(file_md5_hex(tmp / "missing").error(), (AppError{ErrorKind::io, ravo::test::os_error_text(ENOENT, 2)}));
    EXPECT_EQ(file_sha256_hex(tmp.path()).error(), (AppError{ErrorKind::io, ravo::test::os_error_text(EISDIR, 5)}));
}

// Seeding with the size makes each size give the same bytes on every run. The last copy is
// clipped, so size 1 copies just one byte of the first value.
std::string random_bytes(std::size_t size) {
    std::mt19937_64 random(size);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
        const auto value = random();
        std::memcpy(bytes.data() + i, &value, std::min<std::size_t>(8, size - i));
    }
    return bytes;
}

std::span<const std::byte> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

// Whatever the pieces, against the writer's buffers of 128 KiB and its
// write-back step of 8 MiB, the file and the digest are the bytes given.
TEST(HashingWriter, FileAndDigestAreTheBytesWritten) {
    struct Case {
        std::size_t size;
        std::size_t piece;
    };
    // Sizes sit just below, at and just above one 128 KiB buffer. Size 0 must give the empty
    // digest and an empty file.
    const Case cases[] = {
        {0, 1},
        {1, 1},
        {(128 << 10) - 1, 4096},
        {128 << 10, 128 << 10},
        {(128 << 10) + 1, 16 << 10},
        {(1 << 20) + 7, 333},
        {(20 << 20) + 3, 16 << 10},  // past two write-back steps
        {(9 << 20) + 5, 3 << 20},    // pieces larger than every buffer together
    };
    ravo::osu_stable::testing::TempDir tmp;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " in pieces of " + std::to_string(c.piece));
        const std::string bytes = random_bytes(c.size);
        auto writer = HashingWriter::create(tmp / "file", Algorithm::sha256);
        ASSERT_TRUE(writer) << writer.error().display();
        for (std::size_t at = 0; at < bytes.size(); at += c.piece) {
            ASSERT_TRUE((*writer)->write(as_bytes(std::string_view(bytes).substr(at, c.piece))));
        }
        auto digest = (*writer)->finish();
        ASSERT_TRUE(digest) << digest.error().display();
        EXPECT_EQ(*digest, sha256_hex(bytes));
        EXPECT_FALSE((*writer)->failure());
        // Destroying the writer closes the file before its contents are read back.
        writer->reset();
        EXPECT_TRUE(test::read_file(tmp / "file") == bytes);
    }
}

TEST(HashingWriter, StopsAtOnceWhenGoneUnfinished) {
    ravo::osu_stable::testing::TempDir tmp;
    const std::string bytes = random_bytes(1 << 20);
    // The rounds cycle through three states, and destroying an unfinished writer in each of them
    // must return without hanging.
    for (int round = 0; round < 40; ++round) {
        auto writer = HashingWriter::create(tmp / "file", Algorithm::sha256);
        ASSERT_TRUE(writer);
        // Idle, with a buffer part filled, or with every buffer queued.
        if (round % 3 > 0) {
            ASSERT_TRUE((*writer)->write(as_bytes(std::string_view(bytes).substr(0, 1000))));
        }
        if (round % 3 > 1) {
            ASSERT_TRUE((*writer)->write(as_bytes(bytes)));
        }
    }
    auto writer = HashingWriter::create(tmp / "missing" / "file", Algorithm::sha256);
    ASSERT_FALSE(writer);
    // Creating a file in a folder that does not exist fails at once with an io error.
    EXPECT_EQ(writer.error(), (AppError{ErrorKind::io, test::os_error_text(ENOENT, 3)}));
}

#ifndef _WIN32
// A full disk: the writer hears of the failure at its next wait for a
// buffer and stops taking bytes; finish() tells the error.
TEST(HashingWriter, AFailedWriteStopsTheWriter) {
    // Every write to /dev/full fails with ENOSPC. Up to 1000 pieces of 16 KiB are offered until
    // the writer refuses one. failure() and finish() must then report the same error.
    auto writer = HashingWriter::create("/dev/full", Algorithm::sha256);
    ASSERT_TRUE(writer) << writer.error().display();
    const std::string piece(16 << 10, 'x');
    bool refused = false;
    for (int i = 0; i < 1000 && !refused; ++i) refused = !(*writer)->write(as_bytes(piece));
    EXPECT_TRUE(refused);
    const AppError full{ErrorKind::io, io_error_text(ENOSPC)};
    EXPECT_EQ((*writer)->failure(), full);
    auto digest = (*writer)->finish();
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error(), full);
}
#endif

}  // namespace
}  // namespace ravo::digest
