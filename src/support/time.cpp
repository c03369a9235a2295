#include "support/time.h"

#include <ctime>

#include <fmt/format.h>

namespace ravo::time {
namespace {

struct Split {
    std::tm tm{};
    long long nanos = 0;
};

Split split(Clock::time_point t) {
    auto since = t.time_since_epoch();
    auto secs = std::chrono::floor<std::chrono::seconds>(since);
    Split out;
    out.nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
    std::time_t tt = static_cast<std::time_t>(secs.count());
    gmtime_r(&tt, &out.tm);
    return out;
}

std::string date_time(const std::tm& tm) {
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

}  // namespace

std::string rfc3339_seconds(Clock::time_point t) { return date_time(split(t).tm) + "Z"; }

std::string rfc3339_offset(Clock::time_point t) {
    Split s = split(t);
    std::string out = date_time(s.tm);
    if (s.nanos != 0) {
        if (s.nanos % 1'000'000 == 0) out += fmt::format(".{:03}", s.nanos / 1'000'000);
        else if (s.nanos % 1'000 == 0) out += fmt::format(".{:06}", s.nanos / 1'000);
        else out += fmt::format(".{:09}", s.nanos);
    }
    return out + "+00:00";
}

}  // namespace ravo::time
