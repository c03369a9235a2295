#pragma once

// How far this process's resident memory rose during a stretch of a test,
// for the tests that bound what a large answer may cost. Linux only: it
// resets the kernel's high-water mark (VmHWM) through /proc/self/clear_refs;
// elsewhere `growth()` is none and the bound goes unchecked.

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

namespace ravo::test {

class ResidentGrowth {
public:
    // Starts the stretch: the high-water mark drops to what is resident now.
    ResidentGrowth() {
#ifdef __linux__
        std::ofstream("/proc/self/clear_refs") << "5";
        start_ = field("VmHWM:");
#endif
    }

    // Bytes the peak rose above the start; none where it cannot be told
    // (a bound checked as `growth().value_or(0) < bound` then holds).
    std::optional<std::uint64_t> growth() const {
        auto peak = field("VmHWM:");
        if (!start_ || !peak) return std::nullopt;
        return *peak > *start_ ? *peak - *start_ : 0;
    }

private:
    // A "Name:   1234 kB" line of /proc/self/status, in bytes.
    static std::optional<std::uint64_t> field(const std::string& name) {
#ifdef __linux__
        std::ifstream in("/proc/self/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind(name, 0) != 0) continue;
            try {
                return std::stoull(line.substr(name.size())) * 1024;
            } catch (...) {
                return std::nullopt;
            }
        }
#else
        (void)name;
#endif
        return std::nullopt;
    }

    std::optional<std::uint64_t> start_;
};

}  // namespace ravo::test
