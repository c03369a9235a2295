/*
 * Holds what the POSIX and Windows file code share: read_text and read_bytes wrap the OS-specific
 * detail::read_all, adding the UTF-8 check or a copy into a byte vector. The two error builders
 * give both OS files the same messages. One failure counter, armed by testing::fail_step, is
 * counted by detail::injected_step. The stdio helpers set a file's buffer and close a file while
 * keeping the first error.
 */
#include "support/files_shared.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/file_access.h"
#include "support/files.h"
#include "support/files_testing.h"
#include "support/injected_failure.h"
#include "support/text.h"

namespace ravo::files {
namespace {

InjectedFailure injected_failure;

}  // namespace

namespace detail {

bool injected_step() { return injected_failure.hit(); }

AppError not_regular(const std::filesystem::path& path) {
    return AppError{ErrorKind::io, "not a regular file: " + path_text(path)};
}

AppError too_large(std::uint64_t max_bytes) {
    return AppError{ErrorKind::io, "file is larger than the allowed " + std::to_string(max_bytes) + " bytes"};
}

}  // namespace detail

namespace testing {
void fail_step(int n) { injected_failure.arm(n); }
}  // namespace testing

// The buffer moves into the file's deleter only when setvbuf accepts it, so it lives exactly as
// long as the FILE; on refusal it is freed here and the default buffering stays.
void set_buffer(StdioFile& file, std::size_t bytes) {
    std::unique_ptr<char[]> buffer(new char[bytes]);
    if (std::setvbuf(file.get(), buffer.get(), _IOFBF, bytes) == 0) file.get_deleter().buffer = std::move(buffer);
}

Result<void> close_stdio(StdioFile file) {
    if (!file) return {};
    // Released so the deleter does not close it again; the deleter, still holding the buffer, is
    // destroyed at return, after fclose is done with that buffer.
    std::FILE* raw = file.release();
    // A flush error is kept in preference to the close error; the close's errno is used only when
    // the flush succeeded.
    int error = std::fflush(raw) == 0 ? 0 : errno;
    if (std::fclose(raw) != 0 && error == 0) error = errno;
    if (error != 0) return std::unexpected(io_error(error));
    return {};
}

Result<std::string> read_text(const std::filesystem::path& path, std::uint64_t max_bytes) {
    auto bytes = detail::read_all(path, max_bytes);
    // Same result type, so the read error is passed on unchanged.
    if (!bytes) return bytes;
    if (!text::is_valid_utf8(*bytes)) return fail(ErrorKind::io, "stream did not contain valid UTF-8");
    return bytes;
}

Result<std::vector<std::byte>> read_bytes(const std::filesystem::path& path, std::uint64_t max_bytes) {
    auto bytes = detail::read_all(path, max_bytes);
    // The result types differ, so the error is rewrapped.
    if (!bytes) return std::unexpected(bytes.error());
    auto* first = reinterpret_cast<const std::byte*>(bytes->data());
    return std::vector<std::byte>(first, first + bytes->size());
}

}  // namespace ravo::files
