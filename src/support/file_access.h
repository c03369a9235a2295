#pragma once

// Opening and inspecting files by path, the same on every OS: wide names on
// Windows, so that any Unicode path opens, and handles that child
// processes never inherit. The readers of outside files and the streamed
// downloads build on these; files.h has the whole-file primitives.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "support/result.h"

namespace ravo::files {

// What the file system tells of a file without opening it for reading.
struct FileStatus {
    std::uint64_t size = 0;
    // The last write time in the file system's own unit (nanoseconds since
    // 1970 on Linux, 100 ns since 1601 on Windows): only for telling two
    // readings of one file apart.
    std::int64_t modified = 0;
    bool is_directory = false;
    bool operator==(const FileStatus&) const = default;
};

// Links followed. A path that is missing or cannot be inspected is an `io`
// error with the system's text.
Result<FileStatus> file_status(const std::filesystem::path& path);

// A file open for reading front to back, closed when it goes. Used by one
// thread at a time.
class InputFile {
public:
    // A folder is refused with the system's error (Linux: "Is a directory").
    static Result<InputFile> open(const std::filesystem::path& path);

    InputFile(InputFile&& other) noexcept : handle_(other.handle_) { other.handle_ = closed; }
    InputFile& operator=(InputFile&& other) noexcept;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    // Reads up to `size` bytes into `data`; 0 only at the end of the file.
    Result<std::size_t> read(void* data, std::size_t size);
    // The file's size as it is now.
    Result<std::uint64_t> size() const;

private:
    // A descriptor on Linux, a HANDLE on Windows.
    static constexpr std::intptr_t closed = -1;
    explicit InputFile(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = closed;
};

struct StdioCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using StdioFile = std::unique_ptr<std::FILE, StdioCloser>;

// std::fopen by path on every OS; `mode` as for fopen ("rb", "wb"). Failure
// is an `io` error with the system's text.
Result<StdioFile> open_stdio(const std::filesystem::path& path, const char* mode);

// A path from UTF-8 text (the settings, osu!.db and archive entry names
// hold UTF-8): on Windows a std::string would be read in the ANSI code page.
std::filesystem::path path_from_utf8(std::string_view text);

// The path as the narrow name that C libraries taking a `char*` file name
// open: its bytes on Linux, UTF-8 on Windows (where libzip reads names as
// UTF-8).
std::string narrow_name(const std::filesystem::path& path);

}  // namespace ravo::files
