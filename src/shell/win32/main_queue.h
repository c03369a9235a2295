#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include <windows.h>

#include "support/result.h"

namespace ravo::shell {

// The one way work reaches the window's (main) thread: tasks posted from
// any thread run in order from the main thread's message loop. The
// WebView2 objects are only touched there, so the event sink and the
// bridge's reply path both go through this queue.
class MainQueue {
public:
    MainQueue() = default;
    ~MainQueue();
    MainQueue(const MainQueue&) = delete;
    MainQueue& operator=(const MainQueue&) = delete;

    // Main thread, once: creates the message-only window that receives the
    // queue's wake-ups. Tasks posted before run once the loop turns.
    Result<void> start();
    // Any thread.
    void post(std::function<void()> task);

private:
    static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    void wake_locked();
    void drain();

    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    HWND window_ = nullptr;
    bool woken_ = false;
};

}  // namespace ravo::shell
