/*
 * Watches one folder on Windows and reports changed names to a handler from a worker thread.
 * make_dir_watcher creates two manual-reset events, stop and done. watch opens the folder for
 * overlapped I/O, starts the thread, and waits for the thread to report whether its first
 * ReadDirectoryChangesW was accepted. The thread then waits on done or stop. For each completed
 * read it turns the buffer into full paths and issues the next read. Stop, set by the destructor,
 * makes the thread cancel its read and return.
 */
#include "platform/dir_watcher.h"

#include <windows.h>

#include <cstddef>
#include <cstring>
#include <future>
#include <thread>

#include "platform/windows/win32.h"

namespace ravo::platform {
namespace {

using windows::UniqueHandle;

// Names, contents and attributes; last-access times are left out, so that
// reading a file announces nothing.
constexpr DWORD notify_filter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                                FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;
// The most a folder on a network share accepts.
constexpr DWORD buffer_bytes = 64 * 1024;

class Win32DirWatcher final : public DirWatcher {
public:
    // The buffer is allocated as DWORDs so it meets the DWORD alignment that ReadDirectoryChangesW
    // needs; 64 KiB makes 16384 of them.
    Win32DirWatcher(DirChangeHandler handler, UniqueHandle stop, UniqueHandle done)
        : handler_(std::move(handler)), stop_(std::move(stop)), done_(std::move(done)),
          buffer_(new DWORD[buffer_bytes / sizeof(DWORD)]) {}

    ~Win32DirWatcher() override {
        if (thread_.joinable()) {
            ::SetEvent(stop_.get());
            thread_.join();
        }
    }

    Result<void> watch(const std::filesystem::path& dir) override {
        // Once the folder is open, any later call is refused, even if the thread failed to start.
        if (folder_.valid()) return fail(ErrorKind::io, "the watcher already watches a folder");
        folder_.reset(::CreateFileW(dir.c_str(), FILE_LIST_DIRECTORY,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
        if (!folder_.valid()) return std::unexpected(windows::last_error());
        dir_ = dir;
        // The first read is issued on the thread too: a thread's pending
        // I/O is cancelled when the thread that issued it ends.
        std::promise<Result<void>> started;
        auto first_read = started.get_future();
        try {
            // The promise moves into the lambda, and run sets it exactly once, on either branch of
            // its first read.
            thread_ = std::thread([this, started = std::move(started)]() mutable { run(started); });
        } catch (const std::system_error& e) {
            return std::unexpected(io_error(e.code()));
        }
        // This blocks until the first read has been issued. A refused first read comes back as
        // this call's error, and by then the thread has already returned.
        return first_read.get();
    }

private:
    bool read_changes() {
        ::ResetEvent(done_.get());
        overlapped_ = OVERLAPPED{};
        overlapped_.hEvent = done_.get();
        return ::ReadDirectoryChangesW(folder_.get(), buffer_.get(), buffer_bytes, FALSE, notify_filter, nullptr,
                                       &overlapped_, nullptr);
    }

    void run(std::promise<Result<void>>& started) {
        if (!read_changes()) {
            started.set_value(std::unexpected(windows::last_error()));
            return;
        }
        started.set_value({});
        for (;;) {
            HANDLE events[2] = {done_.get(), stop_.get()};
            // WAIT_OBJECT_0 is done, meaning the read completed. Stop, or a failed wait, cancels
            // the read and ends the thread.
            if (::WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
                cancel_read();
                return;
            }
            DWORD bytes = 0;
            if (!::GetOverlappedResult(folder_.get(), &overlapped_, &bytes, FALSE)) {
                const DWORD code = ::GetLastError();
                // ERROR_NOTIFY_ENUM_DIR is counted as zero bytes, so it takes the overflow path
                // below. Any other failure is reported once and ends the watching.
                if (code != ERROR_NOTIFY_ENUM_DIR) {
                    handler_(std::unexpected(windows::os_error_text(code)));
                    return;
                }
                bytes = 0;
            }
            // More changes than the buffer holds: the system dropped them all.
            if (bytes == 0) handler_(std::unexpected(std::string("change notifications were lost (buffer overflow)")));
            else deliver(bytes);
            // The next read is issued only after the handler has returned, so the buffer is never
            // overwritten while it is being parsed.
            if (!read_changes()) {
                handler_(std::unexpected(windows::os_error_text(::GetLastError())));
                return;
            }
        }
    }

    // Waits until the system has let go of the buffer.
    void cancel_read() {
        ::CancelIoEx(folder_.get(), &overlapped_);
        // Waiting with TRUE blocks until the cancelled read has completed, whether it was
        // cancelled or had already finished.
        DWORD ignored = 0;
        ::GetOverlappedResult(folder_.get(), &overlapped_, &ignored, TRUE);
    }

    // FILE_NOTIFY_INFORMATION records, each DWORD-aligned, chained by
    // NextEntryOffset; names are UTF-16 and not terminated.
    void deliver(DWORD bytes) {
        const auto* base = reinterpret_cast<const std::byte*>(buffer_.get());
        constexpr std::size_t name_offset = offsetof(FILE_NOTIFY_INFORMATION, FileName);
        std::vector<std::filesystem::path> paths;
        // Each record header is copied out with memcpy rather than read in place. A record whose
        // name would run past `bytes` ends the walk. For example, with bytes = 40 and the name at
        // offset 12, a 30-byte name gives 42 > 40, so that record is dropped.
        for (std::size_t offset = 0; offset + name_offset <= bytes;) {
            FILE_NOTIFY_INFORMATION record;
            std::memcpy(&record, base + offset, name_offset);
            if (offset + name_offset + record.FileNameLength > bytes) break;
            // FileNameLength counts bytes, so a 10-byte name gives 5 wide characters.
            std::wstring name(record.FileNameLength / sizeof(wchar_t), L'\0');
            std::memcpy(name.data(), base + offset + name_offset, name.size() * sizeof(wchar_t));
            // Names are relative to the watched folder, so each is joined onto dir_.
            if (!name.empty()) paths.push_back(dir_ / name);
            // A NextEntryOffset of 0 marks the last record.
            if (record.NextEntryOffset == 0) break;
            offset += record.NextEntryOffset;
        }
        // The handler gets one call per buffer, holding all its paths in record order.
        if (!paths.empty()) handler_(paths);
    }

    DirChangeHandler handler_;
    UniqueHandle stop_;
    UniqueHandle done_;
    UniqueHandle folder_;
    std::filesystem::path dir_;
    std::unique_ptr<DWORD[]> buffer_;
    OVERLAPPED overlapped_{};
    std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<DirWatcher>> make_dir_watcher(DirChangeHandler handler) {
    // Both events start unset. done is reset by hand before each read, and stop stays set once it
    // is set.
    UniqueHandle stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!stop.valid()) return std::unexpected(windows::last_error());
    UniqueHandle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!done.valid()) return std::unexpected(windows::last_error());
    // Only the events are made here; no folder is opened and no thread starts until watch.
    return std::make_unique<Win32DirWatcher>(std::move(handler), std::move(stop), std::move(done));
}

}  // namespace ravo::platform
