#include "osu_stable/mapset_archive.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <fmt/format.h>

#include "osu_stable/installation.h"
#include "osu_stable/mapset_archive_testing.h"
#include "support/files.h"
#include "support/text.h"
#include "support/uuid.h"

namespace ravo::osu_stable {
namespace {

constexpr std::uint64_t mib = 1024 * 1024;
constexpr std::string_view working_folder = "auto-render-local-mapsets";

AppError io_from(const std::error_code& ec) { return AppError{ErrorKind::io, io_error_text(ec.value())}; }

bool allowed_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
           c == '.' || c == '_';
}

// Bytes of the UTF-8 sequence at `i` when it is valid, else 1 (an invalid
// byte counts as one character).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char lead = byte(i);
    std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
    if (len == 0 || i + len > s.size()) return 1;
    for (std::size_t k = 1; k < len; ++k)
        if ((byte(i + k) & 0xc0) != 0x80) return 1;
    return len;
}

// Everything libzip's callback source needs to stream one file. Read
// failures are kept so they can be reported as the I/O errors they are.
struct SharedState {
    std::optional<AppError> io_failure;
};

struct FileSource {
    std::filesystem::path path;
    std::uint64_t size = 0;
    SharedState* shared = nullptr;
    int fd = -1;
    zip_error_t error{};
};

std::atomic<int> fail_countdown{-1};

// True when the injected failure hits this step.
bool injected() {
    int n = fail_countdown.load();
    if (n < 0) return false;
    fail_countdown = n - 1;
    return n == 0;
}

void record_io_failure(FileSource& src, int err) {
    if (!src.shared->io_failure) src.shared->io_failure = io_error(err);
    zip_error_set(&src.error, ZIP_ER_READ, err);
}

zip_int64_t file_source_callback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* src = static_cast<FileSource*>(userdata);
    switch (cmd) {
    case ZIP_SOURCE_OPEN:
        src->fd = injected() ? (errno = EIO, -1) : ::open(src->path.c_str(), O_RDONLY | O_CLOEXEC);
        if (src->fd < 0) {
            record_io_failure(*src, errno);
            return -1;
        }
        return 0;
    case ZIP_SOURCE_READ: {
        for (;;) {
            ssize_t n = injected() ? (errno = EIO, -1) : ::read(src->fd, data, std::min<zip_uint64_t>(len, 1 << 20));
            if (n >= 0) return n;
            if (errno != EINTR) {
                record_io_failure(*src, errno);
                return -1;
            }
        }
    }
    case ZIP_SOURCE_CLOSE:
        if (src->fd >= 0) ::close(src->fd);
        src->fd = -1;
        return 0;
    case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = src->size;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR: return zip_error_to_data(&src->error, data, len);
    case ZIP_SOURCE_FREE:
        if (src->fd >= 0) ::close(src->fd);
        zip_error_fini(&src->error);
        delete src;
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default: zip_error_set(&src->error, ZIP_ER_OPNOTSUPP, 0); return -1;
    }
}

// An archive being written. libzip writes nothing until close, and then into
// a temporary file in the same folder that it renames at the end (removing
// it on failure), so a failed build leaves no partial archive; whatever
// ends the build early discards the archive and removes the file.
class ArchiveWriter {
public:
    explicit ArchiveWriter(std::filesystem::path path) : path_(std::move(path)) {}
    // Unless kept, the archive is discarded and its file removed (the name is
    // fresh, so the file can only be ours).
    ~ArchiveWriter() {
        if (za_ != nullptr) zip_discard(za_);
        if (!kept_) {
            std::error_code ec;
            std::filesystem::remove(path_, ec);
        }
    }
    ArchiveWriter(const ArchiveWriter&) = delete;
    ArchiveWriter& operator=(const ArchiveWriter&) = delete;

    Result<void> open() {
        int code = 0;
        za_ = zip_open(path_.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
        if (za_ == nullptr) {
            zip_error_t error;
            zip_error_init_with_code(&error, code);
            AppError out = zip_error_system_type(&error) == ZIP_ET_SYS ? io_error(zip_error_code_system(&error))
                                                                        : AppError{ErrorKind::zip, zip_error_strerror(&error)};
            zip_error_fini(&error);
            return std::unexpected(out);
        }
        return {};
    }

    Result<void> add(const std::string& name, const std::filesystem::path& file, std::uint64_t size) {
        zip_error_t error;
        zip_error_init(&error);
        auto* state = new FileSource{file, size, &shared_, -1, {}};
        zip_error_init(&state->error);
        zip_source_t* source = zip_source_function_create(file_source_callback, state, &error);
        if (source == nullptr) {
            zip_error_fini(&state->error);
            delete state;
            AppError out{ErrorKind::zip, zip_error_strerror(&error)};
            zip_error_fini(&error);
            return std::unexpected(out);
        }
        zip_error_fini(&error);
        zip_int64_t index = zip_file_add(za_, name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(source);
            return std::unexpected(zip_failure());
        }
        auto i = static_cast<zip_uint64_t>(index);
        // 0x0021 is 1980-01-01; the time word 0 is 00:00:00.
        if (zip_set_file_compression(za_, i, ZIP_CM_DEFLATE, 0) != 0 || zip_file_set_dostime(za_, i, 0, 0x0021, 0) != 0 ||
            zip_file_set_external_attributes(za_, i, 0, ZIP_OPSYS_UNIX, std::uint32_t{0100644} << 16) != 0) {
            return std::unexpected(zip_failure());
        }
        return {};
    }

    // Compresses every entry and writes the central directory.
    Result<void> close() {
        if (zip_close(za_) != 0) {
            AppError out = shared_.io_failure ? *shared_.io_failure : zip_failure();
            return std::unexpected(out);
        }
        za_ = nullptr;
        return {};
    }

    // The build succeeded: the file is the caller's from here on.
    void keep() { kept_ = true; }

private:
    AppError zip_failure() const {
        zip_error_t* error = zip_get_error(za_);
        int sys = zip_error_code_system(error);
        if (zip_error_system_type(error) == ZIP_ET_SYS && sys != 0) {
            int code = zip_error_code_zip(error);
            // The archive's own temporary file or rename: an I/O failure.
            if (code == ZIP_ER_TMPOPEN || code == ZIP_ER_WRITE || code == ZIP_ER_RENAME || code == ZIP_ER_CLOSE ||
                code == ZIP_ER_OPEN)
                return io_error(sys);
        }
        return AppError{ErrorKind::zip, zip_error_strerror(error)};
    }

    std::filesystem::path path_;
    zip_t* za_ = nullptr;
    SharedState shared_;
    bool kept_ = false;
};

// Collects the files below `root`, depth first, skipping links and anything
// that resolves outside the root.
Result<std::vector<std::filesystem::path>> collect_files(const std::filesystem::path& root, const MapsetLimits& limits) {
    std::vector<std::filesystem::path> files;
    std::vector<std::filesystem::path> folders{root};
    while (!folders.empty()) {
        std::filesystem::path folder = std::move(folders.back());
        folders.pop_back();
        std::error_code ec;
        std::filesystem::directory_iterator it(folder, ec);
        if (ec) return std::unexpected(io_from(ec));
        for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
            if (ec) return std::unexpected(io_from(ec));
            std::filesystem::file_status st = it->symlink_status(ec);
            if (ec) return std::unexpected(io_from(ec));
            if (std::filesystem::is_symlink(st)) continue;
            bool directory = std::filesystem::is_directory(st);
            // FIFOs, sockets and devices have no content to send, and
            // reading a FIFO would block the build for good.
            if (!directory && !std::filesystem::is_regular_file(st)) continue;
            std::error_code canon_ec;
            std::filesystem::path canonical = std::filesystem::canonical(it->path(), canon_ec);
            if (canon_ec || !path_starts_with(canonical, root)) continue;
            if (directory) {
                folders.push_back(std::move(canonical));
                continue;
            }
            files.push_back(std::move(canonical));
            if (files.size() > limits.max_files) {
                return fail(ErrorKind::process, fmt::format("local mapset has more than {} files", limits.max_files));
            }
        }
        if (ec) return std::unexpected(io_from(ec));
    }
    return files;
}

}  // namespace

namespace testing {
void fail_mapset_read(int n) { fail_countdown = n; }
}  // namespace testing

std::string sanitize_upload_name(std::string_view text) {
    std::string out;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size() && chars < max_upload_name_chars; ++chars) {
        std::size_t len = utf8_sequence_length(text, i);
        out += (len == 1 && allowed_name_char(text[i])) ? text[i] : '_';
        i += len;
    }
    auto trimmed = [](char c) { return c == ' ' || c == '.' || c == '_' || c == '-'; };
    std::size_t begin = 0;
    std::size_t end = out.size();
    while (begin < end && trimmed(out[begin])) ++begin;
    while (end > begin && trimmed(out[end - 1])) --end;
    if (begin == end) return "mapset";
    return out.substr(begin, end - begin);
}

Result<std::string> mapset_entry_name(const std::filesystem::path& root, const std::filesystem::path& file) {
    if (!path_starts_with(file, root)) {
        return fail(ErrorKind::process, "local mapset file escaped the selected mapset directory");
    }
    auto it = file.begin();
    for (auto r = root.begin(); r != root.end() && !(r->empty() && std::next(r) == root.end()); ++r) ++it;
    std::string out;
    bool any = false;
    for (; it != file.end(); ++it) {
        const std::filesystem::path& component = *it;
        if (component.empty()) continue;  // the trailing "" after a final separator
        if (component == "." || component == ".." || component.has_root_name() || component.has_root_directory()) {
            return fail(ErrorKind::process, "local mapset contains an invalid relative path");
        }
        std::string name = files::path_text(component);
        if (text::is_blank(name) || name.find_first_of("/\\") != std::string::npos) {
            return fail(ErrorKind::process, "local mapset contains an invalid file name");
        }
        if (any) out += '/';
        out += name;
        any = true;
    }
    if (!any) return fail(ErrorKind::process, "local mapset file has an empty relative path");
    return out;
}

Result<std::filesystem::path> build_local_mapset_archive(const std::filesystem::path& data_dir,
                                                         const ResolvedBeatmap& beatmap, const MapsetLimits& limits) {
    std::filesystem::path parent = beatmap.osu_path.parent_path();
    if (parent.empty()) return fail(ErrorKind::process, "resolved beatmap path has no parent mapset directory");
    std::error_code ec;
    std::filesystem::path root = std::filesystem::canonical(parent, ec);
    if (ec) return std::unexpected(io_from(ec));
    if (!std::filesystem::is_directory(root, ec)) return fail(ErrorKind::process, "resolved mapset directory is not available");

    std::filesystem::path work = data_dir / working_folder;
    if (auto r = files::create_dirs(work); !r) return std::unexpected(r.error());
    std::filesystem::path archive_path = work / (sanitize_upload_name(beatmap.md5) + "-" + uuid::v4() + ".osz");

    auto collected = collect_files(root, limits);
    if (!collected) return std::unexpected(collected.error());
    std::vector<std::filesystem::path>& files = *collected;
    std::sort(files.begin(), files.end());

    std::filesystem::path osu_file = std::filesystem::canonical(beatmap.osu_path, ec);
    if (ec) return std::unexpected(io_from(ec));
    if (!std::binary_search(files.begin(), files.end(), osu_file)) {
        return fail(ErrorKind::process, "local mapset folder does not contain the replay beatmap file");
    }

    ArchiveWriter archive(archive_path);
    if (auto r = archive.open(); !r) return std::unexpected(r.error());
    std::uint64_t total = 0;
    for (const std::filesystem::path& file : files) {
        std::uintmax_t size = std::filesystem::file_size(file, ec);
        if (ec) return std::unexpected(io_from(ec));
        total = size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                         : total + size;
        if (total > limits.max_content_bytes) {
            return fail(ErrorKind::process,
                        fmt::format("local mapset exceeds {} MiB upload safety limit", limits.max_content_bytes / mib));
        }
        auto name = mapset_entry_name(root, file);
        if (!name) return std::unexpected(name.error());
        if (auto r = archive.add(*name, file, size); !r) return std::unexpected(r.error());
    }
    if (auto r = archive.close(); !r) return std::unexpected(r.error());

    std::uintmax_t archive_size = std::filesystem::file_size(archive_path, ec);
    if (ec) return std::unexpected(io_from(ec));
    if (archive_size > limits.max_archive_bytes) {
        return fail(ErrorKind::process,
                    fmt::format("local mapset archive exceeds {} MiB upload safety limit", limits.max_archive_bytes / mib));
    }
    archive.keep();
    return archive_path;
}

}  // namespace ravo::osu_stable
