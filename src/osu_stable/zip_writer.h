#pragma once

// A ZIP archive written front to back into a new file: DEFLATE entries
// dated 1980-01-01 00:00:00, no folders, no comment, no encryption, no
// ZIP64 (the callers' limits keep archives far below 4 GiB). One compressor
// serves every entry, so its working memory is allocated once per archive,
// not once per file. Not thread-safe; one writer per archive.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "support/result.h"

namespace ravo::osu_stable {

// zlib's own default, and zip(1)'s: the maximum takes about twice the time
// on text for a per cent or two of size, and the bulk of a mapset (audio,
// video, images) does not compress at any level.
inline constexpr int zip_deflate_level = 6;

class ZipWriter {
public:
    // Creates (or replaces) the file. `io` errors for the file, `zip` when
    // the compressor cannot be set up.
    static Result<std::unique_ptr<ZipWriter>> create(const std::filesystem::path& path);
    // Unless finished and kept, the file is removed: a failed build leaves
    // no partial archive.
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Adds `file`'s bytes, streamed, under `name` (UTF-8), and returns how
    // many were read. Reading stops once more than `max_bytes` have come (a
    // file that grew after it was measured): the entry is then cut short and
    // the archive must not be finished. Open and read failures are `io`
    // errors with the system's text, a write failure of the archive too.
    Result<std::uint64_t> add_file(std::string_view name, const std::filesystem::path& file, std::uint64_t max_bytes);

    // Writes the central directory and closes the file.
    Result<void> finish();
    // The archive is the caller's from here on.
    void keep() { kept_ = true; }

private:
    struct Impl;
    explicit ZipWriter(std::filesystem::path path, std::unique_ptr<Impl> impl);

    std::filesystem::path path_;
    std::unique_ptr<Impl> impl_;
    bool kept_ = false;
};

}  // namespace ravo::osu_stable
