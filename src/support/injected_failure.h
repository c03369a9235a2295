#pragma once

// A failure that tests inject into a run of I/O steps: armed with N, the
// Nth step from now (counting from 0) fails with EIO, once; -1 disarms it.

#include <atomic>
#include <cerrno>

namespace ravo {

class InjectedFailure {
public:
    void arm(int n) { countdown_ = n; }
    // Counts one step; true (errno then EIO) when it is the one to fail.
    bool hit() {
        int n = countdown_.load();
        if (n < 0) return false;
        countdown_ = n - 1;
        if (n != 0) return false;
        errno = EIO;
        return true;
    }

private:
    std::atomic<int> countdown_{-1};
};

}  // namespace ravo
