/*
 * Runs tasks on the thread that owns a hidden message-only window: `post` appends a task under the
 * mutex and, once `start` has made the window, posts at most one wake-up message to it. When that
 * message arrives, `window_proc` finds the queue through the window's user data and calls `drain`,
 * which empties the deque and runs the tasks in order. `woken_` is shared by `post` and `drain`
 * under the mutex, and `start` must run on the thread whose message loop will dispatch the
 * wake-ups.
 */
#include "shell/win32/main_queue.h"

#include <utility>

#include "platform/windows/win32.h"

namespace ravo::shell {
namespace {

constexpr const wchar_t* queue_class = L"RavoMainQueue";
constexpr UINT wake_message = WM_APP + 1;

}  // namespace

MainQueue::~MainQueue() {
    if (window_) DestroyWindow(window_);
}

Result<void> MainQueue::start() {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = window_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = queue_class;
    // A class left registered by an earlier queue in the process is reused rather than treated as
    // a failure.
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return std::unexpected(platform::windows::last_error());
    // `this` travels as the creation parameter so `window_proc` can store it at WM_NCCREATE.
    HWND window = CreateWindowExW(0, queue_class, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, this);
    if (!window) return std::unexpected(platform::windows::last_error());
    std::lock_guard lock(mutex_);
    window_ = window;
    // Tasks posted before the window existed were only queued, so they are woken for here.
    if (!tasks_.empty()) wake_locked();
    return {};
}

void MainQueue::post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    if (window_) wake_locked();
}

// One wake-up message stands for every task queued until it is handled, so
// a burst of events never fills the thread's message queue.
void MainQueue::wake_locked() {
    if (woken_) return;
    // If posting fails, `woken_` stays false and the next `post` tries again.
    woken_ = PostMessageW(window_, wake_message, 0, 0) != FALSE;
}

void MainQueue::drain() {
    std::deque<std::function<void()>> tasks;
    {
        std::lock_guard lock(mutex_);
        // Tasks run outside the lock, so a task may call `post`; because `woken_` is cleared here,
        // such a task gets a fresh wake-up and runs on a later turn of the loop.
        tasks.swap(tasks_);
        woken_ = false;
    }
    for (auto& task : tasks) task();
}

LRESULT CALLBACK MainQueue::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    } else if (message == wake_message) {
        if (auto* queue = reinterpret_cast<MainQueue*>(GetWindowLongPtrW(window, GWLP_USERDATA))) queue->drain();
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace ravo::shell
