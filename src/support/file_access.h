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
#include <utility>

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

// What a folder entry is itself, a link never followed. On Windows a link is
// a reparse point that stands for another name (a symbolic link or a
// junction); other reparse points, such as cloud placeholders, are what they
// hold.
enum class EntryKind : std::uint8_t { link, directory, regular, other };
Result<EntryKind> entry_kind(const std::filesystem::path& path);

// The path of an existing file or folder with every link and junction on
// the way resolved, as the OS knows the file: realpath on Linux; on Windows
// the name GetFinalPathNameByHandleW gives, with its "\\?\" prefix
// ("\\?\C:\x", "\\?\UNC\server\share\x" for a mapped network drive), in the
// letter case the file system stores and without trailing dots. A missing
// path is an `io` error with the system's text.
Result<std::filesystem::path> final_path(const std::filesystem::path& path);

// Whether two paths name one file the way the OS compares names: byte for
// byte on Linux, letter case ignored on Windows (as NTFS does).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// One open descriptor (Linux) or HANDLE (Windows), closed when it goes.
class FileHandle {
public:
    static constexpr std::intptr_t none = -1;
    FileHandle() = default;
    explicit FileHandle(std::intptr_t value) : value_(value) {}
    FileHandle(FileHandle&& other) noexcept : value_(std::exchange(other.value_, none)) {}
    FileHandle& operator=(FileHandle&& other) noexcept {
        if (this != &other) {
            reset();
            value_ = std::exchange(other.value_, none);
        }
        return *this;
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() { reset(); }

    bool valid() const { return value_ != none; }
    std::intptr_t get() const { return value_; }
    std::intptr_t release() { return std::exchange(value_, none); }
    void reset();

private:
    std::intptr_t value_ = none;
};

// A file open for reading front to back, closed when it goes. Used by one
// thread at a time.
class InputFile {
public:
    // A folder is refused with the system's error (Linux: "Is a directory").
    // On Linux the open never blocks, and anything opened that is not a
    // regular file (a FIFO, a device) is an `io` error "not a regular file: ".
    static Result<InputFile> open(const std::filesystem::path& path);

    // Reads up to `size` bytes into `data`; 0 only at the end of the file.
    Result<std::size_t> read(void* data, std::size_t size);
    // The file's size as it is now.
    Result<std::uint64_t> size() const;

private:
    explicit InputFile(FileHandle handle) : handle_(std::move(handle)) {}
    FileHandle handle_;
};

// A file open for writing, created or emptied by `create`, closed when it
// goes (close() reports the failure of that last step). One thread at a time.
class OutputFile {
public:
    static Result<OutputFile> create(const std::filesystem::path& path);

    // All of `size` bytes, at the current position.
    Result<void> write(const void* data, std::size_t size);
    // Moves the position to `offset` bytes from the start.
    Result<void> seek(std::uint64_t offset);
    // Returns once the bytes written so far are on the disk (fsync;
    // FlushFileBuffers on Windows).
    Result<void> sync();
    // Asks the system to start writing `length` bytes from `offset` to the
    // disk now and returns without waiting for it, so that a later sync()
    // finds little left to do (Linux: sync_file_range). Nothing on Windows,
    // whose cache manager writes behind by itself. Failures are not
    // reported: sync() reports what matters.
    void start_writeback(std::uint64_t offset, std::uint64_t length);
    Result<void> close();

private:
    explicit OutputFile(FileHandle handle) : handle_(std::move(handle)) {}
    FileHandle handle_;
};

struct StdioCloser {
    std::unique_ptr<char[]> buffer;  // given by set_buffer; outlives the close
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using StdioFile = std::unique_ptr<std::FILE, StdioCloser>;

// std::fopen by path on every OS; `mode` as for fopen ("rb", "wb"). Failure
// is an `io` error with the system's text.
Result<StdioFile> open_stdio(const std::filesystem::path& path, const char* mode);

// The buffer of a download's file. curl hands a body over in pieces of
// 16 KiB; a write(2) of each costs the file system several times the CPU of
// copying it into a larger buffer.
inline constexpr std::size_t download_buffer_bytes = 256 * 1024;

// Gives a file just opened, before its first read or write, a stdio buffer
// of `bytes` of its own, freed after the file is closed.
void set_buffer(StdioFile& file, std::size_t bytes);

// Flushes and closes a file written through stdio. The file is closed
// whatever fails; the first failure is the result. A null file is nothing to
// close.
Result<void> close_stdio(StdioFile file);

// A path from UTF-8 text (the settings, osu!.db and archive entry names
// hold UTF-8): on Windows a std::string would be read in the ANSI code page.
std::filesystem::path path_from_utf8(std::string_view text);

// The path as the narrow name that C libraries taking a `char*` file name
// open: its bytes on Linux, UTF-8 on Windows (where libzip reads names as
// UTF-8).
std::string narrow_name(const std::filesystem::path& path);

}  // namespace ravo::files
