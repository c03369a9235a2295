/*
 * Formats system_clock instants as UTC RFC 3339 text. split floors the instant to whole seconds
 * and days, so instants before 1970 still land on the right civil day. It keeps the sub-second
 * remainder in nanoseconds, which only rfc3339_offset writes out.
 */
#include "support/time.h"

#include <chrono>

#include <fmt/format.h>

namespace ravo::time {
namespace {

// The civil date and time of a UTC instant, by the proleptic Gregorian
// calendar of <chrono>, the same on every OS.
struct Split {
    std::chrono::year_month_day date;
    std::chrono::hh_mm_ss<std::chrono::seconds> time{std::chrono::seconds(0)};
    long long nanos = 0;
};

Split split(Clock::time_point t) {
    const auto secs = std::chrono::floor<std::chrono::seconds>(t);
    // Flooring rather than truncating keeps the time of day non-negative: one second before the
    // epoch gives 1969-12-31 23:59:59.
    const auto day = std::chrono::floor<std::chrono::days>(secs);
    return Split{std::chrono::year_month_day(day), std::chrono::hh_mm_ss(secs - day),
                 std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count()};
}

std::string date_time(const Split& s) {
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(s.date.year()),
                       static_cast<unsigned>(s.date.month()), static_cast<unsigned>(s.date.day()), s.time.hours().count(),
                       s.time.minutes().count(), s.time.seconds().count());
}

}  // namespace

std::string rfc3339_seconds(Clock::time_point t) { return date_time(split(t)) + "Z"; }

std::string rfc3339_offset(Clock::time_point t) {
    Split s = split(t);
    std::string out = date_time(s);
    if (s.nanos != 0) {
        // For example, a remainder of 120000000 ns is whole milliseconds and prints .120, while
        // 1500 ns fails both tests and prints .000001500.
        if (s.nanos % 1'000'000 == 0) out += fmt::format(".{:03}", s.nanos / 1'000'000);
        else if (s.nanos % 1'000 == 0) out += fmt::format(".{:06}", s.nanos / 1'000);
        else out += fmt::format(".{:09}", s.nanos);
    }
    return out + "+00:00";
}

}  // namespace ravo::time
