#include "osu_stable/zip_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <zlib.h>

#include "osu_stable/mapset_archive_testing.h"
#include "support/file_access.h"
#include "support/injected_failure.h"

namespace ravo::osu_stable {
namespace {

// Bytes per read of a file and per write of the archive: large enough that
// system calls cost little next to compression.
constexpr std::size_t io_chunk = 256 * 1024;

constexpr std::uint16_t version_needed = 20;              // DEFLATE
constexpr std::uint16_t version_made_by = (3 << 8) | 20;  // UNIX, spec 2.0
constexpr std::uint16_t flag_utf8_name = 1 << 11;
constexpr std::uint16_t method_deflate = 8;
constexpr std::uint16_t dos_time = 0;       // 00:00:00
constexpr std::uint16_t dos_date = 0x0021;  // 1980-01-01
constexpr std::uint32_t unix_file_attributes = std::uint32_t{0100644} << 16;  // a regular file, rw-r--r--

InjectedFailure injected_failure;

void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

struct Entry {
    std::string name;
    std::uint16_t flags = 0;
    std::uint32_t crc = 0;
    std::uint32_t compressed = 0;
    std::uint32_t size = 0;
    std::uint32_t offset = 0;
};

// The fields that local and central headers share, from "version needed"
// to the name length, with the extra-field length (always 0) after it.
void put_common(std::string& out, const Entry& e) {
    put16(out, version_needed);
    put16(out, e.flags);
    put16(out, method_deflate);
    put16(out, dos_time);
    put16(out, dos_date);
    put32(out, e.crc);
    put32(out, e.compressed);
    put32(out, e.size);
    put16(out, static_cast<std::uint16_t>(e.name.size()));
    put16(out, 0);
}

}  // namespace

namespace testing {
void fail_mapset_read(int n) { injected_failure.arm(n); }
}  // namespace testing

struct ZipWriter::Impl {
    explicit Impl(files::OutputFile file) : out(std::move(file)) {}
    files::OutputFile out;
    z_stream zs{};
    bool zs_ready = false;
    std::vector<unsigned char> in_buf = std::vector<unsigned char>(io_chunk);
    std::vector<unsigned char> out_buf = std::vector<unsigned char>(io_chunk);
    std::uint64_t written = 0;  // bytes of the archive handed to the file so far
    std::vector<Entry> entries;

    ~Impl() {
        if (zs_ready) deflateEnd(&zs);
    }

    Result<void> write_all(const void* data, std::size_t size) {
        if (auto r = out.write(data, size); !r) return r;
        written += size;
        return {};
    }

    // Overwrites bytes already written, then goes back to the end.
    Result<void> write_at(std::uint64_t offset, const std::string& bytes) {
        const std::uint64_t end = written;
        if (auto r = out.seek(offset); !r) return r;
        if (auto r = write_all(bytes.data(), bytes.size()); !r) return r;
        written = end;
        return out.seek(end);
    }

    // Writes what the compressor has produced and gives it the whole
    // output buffer again.
    Result<void> drain() {
        const std::size_t produced = out_buf.size() - zs.avail_out;
        if (produced > 0)
            if (auto r = write_all(out_buf.data(), produced); !r) return r;
        zs.next_out = out_buf.data();
        zs.avail_out = static_cast<uInt>(out_buf.size());
        return {};
    }

    // Runs the compressor over what is in its input until it needs more
    // (or, when finishing, until the stream is complete).
    Result<void> deflate_input(int flush) {
        for (;;) {
            int rc = ::deflate(&zs, flush);
            if (rc == Z_STREAM_ERROR) return fail(ErrorKind::zip, "deflate failed");
            if (zs.avail_out == 0) {
                if (auto r = drain(); !r) return r;
                continue;
            }
            if (flush == Z_FINISH ? rc == Z_STREAM_END : zs.avail_in == 0) return drain();
        }
    }
};

ZipWriter::ZipWriter(std::filesystem::path path, std::unique_ptr<Impl> impl)
    : path_(std::move(path)), impl_(std::move(impl)) {}

ZipWriter::~ZipWriter() {
    impl_.reset();  // closes the file first
    if (!kept_) {
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
}

Result<std::unique_ptr<ZipWriter>> ZipWriter::create(const std::filesystem::path& path) {
    auto file = files::OutputFile::create(path);
    if (!file) return std::unexpected(file.error());
    auto impl = std::make_unique<Impl>(std::move(*file));
    std::unique_ptr<ZipWriter> writer(new ZipWriter(path, std::move(impl)));
    // Raw DEFLATE (negative window bits): ZIP entries carry no zlib header.
    // Memory level 9, the largest (about 400 KiB, once per archive), halves the
    // hash chains and makes longer blocks: faster and a little smaller.
    z_stream& zs = writer->impl_->zs;
    if (deflateInit2(&zs, zip_deflate_level, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return fail(ErrorKind::zip, "cannot set up the DEFLATE compressor");
    writer->impl_->zs_ready = true;
    return writer;
}

Result<std::uint64_t> ZipWriter::add_file(std::string_view name, const std::filesystem::path& file,
                                          std::uint64_t max_bytes) {
    Impl& w = *impl_;
    Entry e;
    e.name = std::string(name);
    e.flags = is_ascii(name) ? 0 : flag_utf8_name;
    e.offset = static_cast<std::uint32_t>(w.written);

    if (injected_failure.hit()) return std::unexpected(io_error(errno));
    auto in = files::InputFile::open(file);
    if (!in) return std::unexpected(in.error());

    // The local header goes out with a zero CRC and sizes, patched below
    // once the data is written.
    std::string header;
    put32(header, 0x04034b50);
    put_common(header, e);
    header += e.name;
    if (auto r = w.write_all(header.data(), header.size()); !r) return std::unexpected(r.error());
    const std::uint64_t data_start = w.written;

    if (deflateReset(&w.zs) != Z_OK) return fail(ErrorKind::zip, "deflate failed");
    w.zs.next_out = w.out_buf.data();
    w.zs.avail_out = static_cast<uInt>(w.out_buf.size());
    std::uint64_t total = 0;
    uLong crc = crc32(0, Z_NULL, 0);
    for (;;) {
        if (injected_failure.hit()) return std::unexpected(io_error(errno));
        auto n = in->read(w.in_buf.data(), w.in_buf.size());
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        total += *n;
        if (total > max_bytes) return total;
        crc = crc32(crc, w.in_buf.data(), static_cast<uInt>(*n));
        w.zs.next_in = w.in_buf.data();
        w.zs.avail_in = static_cast<uInt>(*n);
        if (auto r = w.deflate_input(Z_NO_FLUSH); !r) return std::unexpected(r.error());
    }
    if (auto r = w.deflate_input(Z_FINISH); !r) return std::unexpected(r.error());

    e.crc = static_cast<std::uint32_t>(crc);
    e.size = static_cast<std::uint32_t>(total);
    // Without ZIP64 every offset and size must fit 32 bits; the callers'
    // limits keep archives far below that.
    if (w.written > std::numeric_limits<std::uint32_t>::max())
        return fail(ErrorKind::zip, "archive too large for a ZIP without ZIP64");
    e.compressed = static_cast<std::uint32_t>(w.written - data_start);
    std::string sizes;
    put32(sizes, e.crc);
    put32(sizes, e.compressed);
    put32(sizes, e.size);
    // CRC and sizes sit 14 bytes into the local header.
    if (auto r = w.write_at(e.offset + 14, sizes); !r) return std::unexpected(r.error());
    w.entries.push_back(std::move(e));
    return total;
}

Result<void> ZipWriter::finish() {
    Impl& w = *impl_;
    const std::uint64_t directory_start = w.written;
    std::string directory;
    directory.reserve(w.entries.size() * 64);
    for (const Entry& e : w.entries) {
        put32(directory, 0x02014b50);
        put16(directory, version_made_by);
        put_common(directory, e);
        put16(directory, 0);  // comment length
        put16(directory, 0);  // disk number
        put16(directory, 0);  // internal attributes
        put32(directory, unix_file_attributes);
        put32(directory, e.offset);
        directory += e.name;
    }
    const auto directory_size = static_cast<std::uint32_t>(directory.size());
    const auto count = static_cast<std::uint16_t>(w.entries.size());
    put32(directory, 0x06054b50);
    put16(directory, 0);  // this disk
    put16(directory, 0);  // the directory's disk
    put16(directory, count);
    put16(directory, count);
    put32(directory, directory_size);
    put32(directory, static_cast<std::uint32_t>(directory_start));
    put16(directory, 0);  // comment length
    if (auto r = w.write_all(directory.data(), directory.size()); !r) return r;
    return w.out.close();
}

}  // namespace ravo::osu_stable
